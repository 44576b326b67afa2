// The accepted connections that have not passed the upgrade check yet,
// oldest first. Anyone on the machine can open a connection and send
// nothing, so the accept loop keeps them bounded: when too many wait, or
// when the process runs out of descriptors, it evicts the oldest, whose
// request has had the longest to arrive. An authorised client sends its
// request at once and leaves this list within microseconds.
//
// The queue belongs to the accept loop's task. A ticket is shared by the
// loop and its connection's task, on different strands: its state moves out
// of `waiting` exactly once, by the connection (admitted, or its handshake
// ended) or by the loop (evicted), with an atomic exchange.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "base/runtime/notify.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::rpc::detail {

struct HandshakeTicket {
  enum State { waiting, admitted, ended, evicted };

  explicit HandshakeTicket(std::shared_ptr<std::atomic<std::size_t>> waiting_count)
      : waiting_count(std::move(waiting_count)) {}

  // From `waiting` to `to`; false when the ticket had left it already.
  bool leave_waiting(State to) {
    int expected = waiting;
    if (!state.compare_exchange_strong(expected, to)) return false;
    --*waiting_count;
    return true;
  }
  bool is_waiting() const { return state.load() == waiting; }

  std::atomic<int> state{waiting};
  const std::shared_ptr<std::atomic<std::size_t>> waiting_count;
  // Set by the loop once the connection's task is spawned; loop only.
  rt::AbortHandle task;
  // Notified once the connection's socket is closed.
  rt::Notify released;
};

// Held by the connection's task for its whole life and destroyed after its
// socket: ends a handshake that was still waiting, then tells the loop that
// the descriptor is free again.
class TicketHold {
public:
  explicit TicketHold(std::shared_ptr<HandshakeTicket> ticket) : ticket_(std::move(ticket)) {}
  TicketHold(TicketHold&& other) noexcept : ticket_(std::move(other.ticket_)) {}
  TicketHold& operator=(TicketHold&&) = delete;
  ~TicketHold() {
    if (!ticket_) return;
    ticket_->leave_waiting(HandshakeTicket::ended);
    ticket_->released.notify_one();
  }
  HandshakeTicket& operator*() const { return *ticket_; }
  HandshakeTicket* operator->() const { return ticket_.get(); }

private:
  std::shared_ptr<HandshakeTicket> ticket_;
};

class HandshakeQueue {
public:
  // `waiting_count` counts the tickets still waiting.
  explicit HandshakeQueue(std::shared_ptr<std::atomic<std::size_t>> waiting_count)
      : waiting_count_(std::move(waiting_count)) {}

  std::shared_ptr<HandshakeTicket> enter() {
    // Tickets that left `waiting` go when they reach the front.
    while (!tickets_.empty() && !tickets_.front()->is_waiting()) tickets_.pop_front();
    auto ticket = std::make_shared<HandshakeTicket>(waiting_count_);
    ++*waiting_count_;
    tickets_.push_back(ticket);
    return ticket;
  }

  std::size_t waiting() const { return waiting_count_->load(); }

  // Aborts the oldest connection still waiting and returns its ticket (its
  // `released` tells when its descriptor is free); null when none waits.
  std::shared_ptr<HandshakeTicket> evict_oldest() {
    while (!tickets_.empty()) {
      auto ticket = std::move(tickets_.front());
      tickets_.pop_front();
      if (!ticket->leave_waiting(HandshakeTicket::evicted)) continue;
      ticket->task.abort();
      return ticket;
    }
    return nullptr;
  }

private:
  std::shared_ptr<std::atomic<std::size_t>> waiting_count_;
  std::deque<std::shared_ptr<HandshakeTicket>> tickets_;
};

}  // namespace tessarin::rpc::detail
