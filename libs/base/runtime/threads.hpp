// Plain operating-system threads that a service owns. A ThreadGroup starts
// named threads, tells them when their owner stops and waits for them, so
// that no thread's work outlives its service; run_on_thread gives a task the
// one answer of blocking work that may hang, within a deadline.
//
// A ThreadGroup is safe for concurrent use. Its stop() and destructor block
// the calling thread while they wait: call them from a service's own stop
// or destructor, not from a task's body.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::rt {

class ThreadGroup {
public:
  // `stop_limit`: how long stop() (and so the destructor) waits for threads
  // still running; none waits until they end.
  explicit ThreadGroup(std::optional<std::chrono::steady_clock::duration> stop_limit = std::nullopt);
  // stop(), then joins the threads parked past the stop limit.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `fn` on a new thread named `name` (Linux keeps its first 15
  // bytes); its token fires when the group stops. Fails with the system's
  // reason when no thread can be started, or when the group has stopped.
  // What `fn` captured is destroyed before the group counts the thread as
  // ended. An exception escaping `fn` is a bug, reported as a panic.
  Result<void> start(std::string_view name, std::move_only_function<void(std::stop_token)> fn);

  // Fires every thread's token, refuses new threads and waits, at most the
  // stop limit, for the running ones to end (not for the calling thread,
  // when it is one of them); true when they all did. A thread still running
  // past the limit is logged and parked: no longer counted, and joined by
  // the destructor, so the group's work never outlives the group. Later
  // calls find nothing left to wait for.
  bool stop();

  // Threads started and not yet ended.
  std::size_t running() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

// Why run_on_thread gave no answer.
struct ThreadFailure {
  enum class Kind {
    timed_out,    // no answer within the limit
    no_answer,    // the work threw: the thread ended without answering
    not_started,  // no thread could be started
  };
  Kind kind;
  std::string detail;  // for not_started: the system's reason
};

// Runs `fn` on a thread of `group` named `name` and waits at most `limit`
// of `clock`'s time for its value: for blocking work that may hang (a stat
// on a dead network mount), which must not hold a thread of the blocking
// pool. An answer that comes too late is dropped; the thread itself is the
// group's, so its owner's stop still waits for it.
template <class T>
Awaitable<std::expected<T, ThreadFailure>> run_on_thread(ThreadGroup& group, const Clock& clock,
                                                         std::string_view name, Duration limit,
                                                         std::function<T()> fn) {
  using Kind = ThreadFailure::Kind;
  auto reply = oneshot<T>();
  auto started = group.start(name, [sender = std::move(reply.sender), fn = std::move(fn)](std::stop_token) mutable {
    try {
      sender.send(fn());
    } catch (...) {
      // The sender goes unused: the waiting task reads "no answer".
    }
  });
  if (!started) co_return std::unexpected(ThreadFailure{Kind::not_started, started.error().message()});
  auto receiver = std::move(reply.receiver);
  auto answer = co_await with_timeout(clock, limit, receiver.recv());
  if (!answer) co_return std::unexpected(ThreadFailure{Kind::timed_out, {}});
  if (!*answer) co_return std::unexpected(ThreadFailure{Kind::no_answer, {}});
  co_return std::move(**answer);
}

}  // namespace tessarin::rt
