// Tasks: coroutines spawned on the runtime, with join and abort handles.
//
// spawn(executor, work) starts `work` on its own strand of the runtime (so
// one task never runs on two threads at once, while different tasks run in
// parallel) and returns a JoinHandle. Dropping the JoinHandle leaves the
// task running. abort() cancels the operation the task is waiting on (a
// channel receive, a sleep, a lock, a join...): it completes with
// operation_aborted, which is thrown and unwinds the task, and every later
// co_await in it throws too. An exception that escapes a task is logged as
// the "application panic" event and handed to the joiner as an Error; it is
// never lost. Handles are safe to use from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "base/error.hpp"
#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Result<T> for T, and Result<U> (not Result<Result<U>>) for T = Result<U>.
template <class T>
struct Flatten {
  using type = Result<T>;
};
template <class T>
struct Flatten<std::expected<T, Error>> {
  using type = Result<T>;
};
template <class T>
using Flattened = typename Flatten<T>::type;

template <class T>
Flattened<T> flatten(std::optional<Stored<T>>&& value, Error if_missing) {
  if (!value) return std::unexpected(std::move(if_missing));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*value);
}

template <class T>
Flattened<T> flatten(Result<T>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

// What every task shares with its handles, whatever its result type.
class TaskControl : public WaitSite, public std::enable_shared_from_this<TaskControl> {
public:
  TaskControl(Executor strand, std::source_location spawned_at)
      : strand_(std::move(strand)), spawned_at_(spawned_at) {}

  void abort();
  bool abort_requested() const noexcept { return abort_requested_.load(); }
  bool finished();

  const Executor& strand() const noexcept { return strand_; }
  boost::asio::cancellation_slot cancel_slot() { return signal_.slot(); }

protected:
  // The error the joiner gets for a task that ended by an exception; logs
  // the panic unless the exception is the task's own abort.
  Error ended_by(std::exception_ptr e);
  // Under mutex.
  bool finished_ = false;

private:
  Executor strand_;
  std::source_location spawned_at_;
  boost::asio::cancellation_signal signal_;  // emitted only on strand_
  std::atomic<bool> abort_requested_{false};
  bool ended_on_strand_ = false;             // touched only on strand_
  friend struct TaskEndMark;
};

struct TaskEndMark {
  static void set(TaskControl& c) { c.ended_on_strand_ = true; }
};

template <class T>
class TaskState : public TaskControl {
public:
  using TaskControl::TaskControl;

  // On the task's strand, once.
  void finish(std::exception_ptr e, std::optional<Stored<T>> value) {
    TaskEndMark::set(*this);
    Result<T> out = [&]() -> Result<T> {
      if (e || !value) return std::unexpected(ended_by(e));
      if constexpr (std::is_void_v<T>) return {};
      else return std::move(*value);
    }();
    std::lock_guard lock(mutex);
    result_.emplace(std::move(out));
    finished_ = true;
    wake_all_locked();
  }

  Awaitable<Result<T>> join(std::shared_ptr<TaskState> self) {
    co_await park(self, [p = self.get()] { return p->finished_; });
    std::lock_guard lock(mutex);
    if (!result_) co_return fail("task result already taken");
    Result<T> out = std::move(*result_);
    result_.reset();
    co_return out;
  }

private:
  std::optional<Result<T>> result_;  // under mutex; taken by the one join
};

// A fresh strand on the runtime behind `ex`, also when `ex` is itself a
// task's strand (so that tasks spawned from tasks run in parallel).
Executor task_strand(const Executor& ex);

template <class T>
Awaitable<std::optional<Stored<T>>> hold_value(Awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(work);
  }
}

template <class F>
Awaitable<std::optional<Stored<typename std::invoke_result_t<F&>::value_type>>> call_and_hold(F fn) {
  // `fn` lives in this frame, so a lambda's captures outlive the coroutine it returns.
  co_return co_await hold_value(std::invoke(fn));
}

template <class T>
std::shared_ptr<TaskState<T>> launch(const Executor& ex, Awaitable<std::optional<Stored<T>>> body,
                                     std::source_location where,
                                     const std::function<void(std::shared_ptr<TaskControl>)>& before_start) {
  auto strand = task_strand(ex);
  auto state = std::make_shared<TaskState<T>>(strand, where);
  if (before_start) before_start(state);
  // Started by a defer: co_spawn would otherwise run the task's first steps
  // inline, inside the spawner's own handler, until its first wait. Deferred
  // work spawned from a task goes to that worker's own queue first (no other
  // thread is woken just for it) and is shared out once the spawner yields.
  boost::asio::defer(strand, [state, strand, body = std::move(body)]() mutable {
    boost::asio::co_spawn(
        strand, std::move(body),
        boost::asio::bind_cancellation_slot(
            state->cancel_slot(),
            boost::asio::bind_executor(strand, [state](std::exception_ptr e, std::optional<Stored<T>> v) {
              state->finish(e, std::move(v));
            })));
  });
  return state;
}

template <class F>
concept TaskFunction = std::invocable<F&> && requires(F& f) {
  { std::invoke(f) } -> std::same_as<Awaitable<typename std::invoke_result_t<F&>::value_type>>;
};

}  // namespace detail

// Aborts a task; copyable, and safe to use from any thread.
class AbortHandle {
public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> task) : task_(std::move(task)) {}
  // Cuts the task short (see the file comment). No effect once it ended.
  void abort() const {
    if (task_) task_->abort();
  }
  bool is_finished() const { return !task_ || task_->finished(); }

private:
  std::shared_ptr<detail::TaskControl> task_;
};

template <class T>
class [[nodiscard]] JoinHandle {
public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the task to end: its value, or an Error: "task aborted"
  // (is_cancelled) or "task panicked" with the exception's text as cause.
  // A task returning Result<U> joins to Result<U>, its own error included.
  // The result is handed out once.
  Awaitable<detail::Flattened<T>> join() {
    if (!state_) co_return std::unexpected(Error("no task"));
    co_return detail::flatten<T>(co_await state_->join(state_));
  }
  void abort() const { abort_handle().abort(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool is_finished() const { return !state_ || state_->finished(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const Executor& ex, Awaitable<T> work,
                    std::source_location where = std::source_location::current()) {
  return JoinHandle<T>(detail::launch<T>(ex, detail::hold_value(std::move(work)), where, {}));
}

// Spawns the coroutine `fn()`; prefer this for lambdas with captures: `fn`
// is kept alive for as long as the task runs.
template <detail::TaskFunction F>
auto spawn(const Executor& ex, F fn, std::source_location where = std::source_location::current()) {
  using T = typename std::invoke_result_t<F&>::value_type;
  return JoinHandle<T>(detail::launch<T>(ex, detail::call_and_hold(std::move(fn)), where, {}));
}

namespace detail {
template <class T>
Awaitable<void> open_when_joined(JoinHandle<T>* handle, std::optional<Flattened<T>>* out, Latch* latch) {
  *out = co_await handle->join();
  latch->open();
}
}  // namespace detail

// Runs `work` as a task and blocks the calling thread until it ends. For the
// program's entry and tests; never call it from a task.
template <class T>
detail::Flattened<T> block_on(Runtime& runtime, Awaitable<T> work,
                              std::source_location where = std::source_location::current()) {
  auto handle = spawn(runtime.executor(), std::move(work), where);
  std::optional<detail::Flattened<T>> out;
  Latch latch;
  boost::asio::co_spawn(runtime.executor(), detail::open_when_joined(&handle, &out, &latch),
                        boost::asio::detached);
  runtime.wait(latch);
  if (!out) return std::unexpected(Error("the runtime stopped before the task ended"));
  return std::move(*out);
}

}  // namespace tessarin::rt
