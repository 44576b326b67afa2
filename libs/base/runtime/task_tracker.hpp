// A task tracker: spawns tasks as a group, aborts them all, and waits until
// none of them is running.
//
// A service spawns its long-lived tasks through its tracker; on shutdown it
// cancels its token (or calls abort_all()) and then awaits wait(). Tasks
// that ended leave the tracker. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <source_location>

#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::rt {

class TaskTracker {
public:
  TaskTracker();
  ~TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  template <class T>
  JoinHandle<T> spawn(const Executor& ex, Awaitable<T> work,
                      std::source_location where = std::source_location::current()) {
    auto id = next_id();
    auto body = tracked(detail::hold_value(std::move(work)), Membership(state_, id));
    return JoinHandle<T>(detail::launch<T>(ex, std::move(body), where, [this, id](auto task) {
      enter(id, AbortHandle(std::move(task)));
    }));
  }

  template <detail::TaskFunction F>
  auto spawn(const Executor& ex, F fn, std::source_location where = std::source_location::current()) {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto id = next_id();
    auto body = tracked(detail::call_and_hold(std::move(fn)), Membership(state_, id));
    return JoinHandle<T>(detail::launch<T>(ex, std::move(body), where, [this, id](auto task) {
      enter(id, AbortHandle(std::move(task)));
    }));
  }

  // Aborts every task running now.
  void abort_all();
  // Waits until no tracked task is running.
  Awaitable<void> wait() const;
  std::size_t running() const;

  struct State;

private:
  // Leaves the tracker when the task's frame goes away: when it ends, and
  // also when a stopping runtime drops it without running it further.
  class Membership {
  public:
    Membership(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Membership(Membership&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership();

  private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
  };

  template <class V>
  static Awaitable<V> tracked(Awaitable<V> body, Membership membership) {
    (void)membership;
    co_return co_await std::move(body);
  }

  std::uint64_t next_id();
  void enter(std::uint64_t id, AbortHandle handle);

  std::shared_ptr<State> state_;
};

}  // namespace tessarin::rt
