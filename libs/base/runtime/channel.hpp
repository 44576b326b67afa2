// Multi-producer, single-consumer channels that close.
//
// channel<T>(capacity) is bounded: send() waits while `capacity` items are
// queued (and drained_to() while more than it is given). unbounded_channel<T>() never makes send() wait. Senders are
// copyable handles; the channel closes for the receiver when the last sender
// is gone, after the receiver has drained what was queued; recv() then
// reports closed with nullopt. The receiver is one move-only handle; when it
// is closed or dropped, sends fail with "channel closed". All handles are
// safe to use from any thread; awaits can be cut short by an abort or a
// token (they throw operation_aborted and nothing is lost or taken).
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

enum class TrySend { sent, full, closed };

namespace detail {

// Senders wait only while the queue is full (or, draining, longer than they
// asked) and the receiver only while it is empty, so the two never wait at
// once and share the site's one queue.
template <class T>
struct ChannelState : WaitSite {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> items;          // under mutex
  std::size_t senders = 1;      // under mutex
  bool receiver_closed = false; // under mutex

  bool drained_and_closed() const { return items.empty() && (senders == 0 || receiver_closed); }
  bool recv_ready() const { return !items.empty() || senders == 0 || receiver_closed; }
  void changed_locked() {
    if (!waiters.empty()) wake_all_locked();
  }
};

}  // namespace detail

template <class T>
class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, waiting for room in a bounded channel. Fails with
  // "channel closed" (and drops the value) when the receiver is gone.
  Awaitable<Result<void>> send(T value) {
    auto state = state_;
    if (!state) co_return fail("channel closed");
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->receiver_closed) co_return fail("channel closed");
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          state->changed_locked();
          co_return Result<void>{};
        }
      }
      co_await detail::park(state, [s = state.get()] {
        return s->receiver_closed || s->items.size() < s->capacity;
      });
    }
  }

  // Queues `value` if there is room now; otherwise drops it and says why.
  TrySend try_send(T value) const {
    if (!state_) return TrySend::closed;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_closed) return TrySend::closed;
    if (state_->items.size() >= state_->capacity) return TrySend::full;
    state_->items.push_back(std::move(value));
    state_->changed_locked();
    return TrySend::sent;
  }

  // The items queued and not yet received (a producer that bounds what a
  // slow receiver holds reads this).
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Waits until at most `n` items are queued, or the receiver is gone (a
  // producer that wants what it sent taken before it makes more).
  Awaitable<void> drained_to(std::size_t n) const {
    auto state = state_;
    if (!state) co_return;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->receiver_closed || state->items.size() <= n) co_return;
      }
      co_await detail::park(state, [s = state.get(), n] { return s->receiver_closed || s->items.size() <= n; });
    }
  }

  // Whether the receiver is gone or closed (sends would fail).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

  // Drops this handle; the last one closes the channel.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->changed_locked();
    }
    state_.reset();
  }

private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next item, waiting for one; nullopt once the channel is closed and
  // drained.
  Awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      if (auto item = take(*state); item || closed_and_drained(*state)) co_return item;
      co_await detail::park(state, [s = state.get()] { return s->recv_ready(); });
    }
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    return take(*state_);
  }

  // Stops the senders (their sends fail from now on); what is queued can
  // still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
    state_->changed_locked();
  }

  // Closed and drained: recv() would return nullopt at once.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->drained_and_closed();
  }

  // For select: recv() would not wait.
  bool ready_now() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->recv_ready();
  }
  Awaitable<void> wait_ready() const {
    auto state = state_;
    if (!state) co_return;
    co_await detail::park_or_cancelled(state, [s = state.get()] { return s->recv_ready(); });
  }

private:
  static std::optional<T> take(detail::ChannelState<T>& s) {
    std::lock_guard lock(s.mutex);
    if (s.items.empty()) return std::nullopt;
    std::optional<T> item(std::move(s.items.front()));
    s.items.pop_front();
    s.changed_locked();
    return item;
  }
  static bool closed_and_drained(detail::ChannelState<T>& s) {
    std::lock_guard lock(s.mutex);
    return s.drained_and_closed();
  }
  void drop() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      dropped.swap(state_->items);
      state_->changed_locked();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A bounded channel; `capacity` 0 is taken as 1.
template <class T>
Channel<T> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

template <class T>
Channel<T> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace tessarin::rt
