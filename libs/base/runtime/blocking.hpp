// Blocking work from a task: `co_await run_blocking(fn)` runs `fn` on the
// runtime's blocking pool and resumes the task with its result.
//
// Use it for anything that may block the thread (SQLite, directory scans,
// archive extraction, waiting on a child process): worker threads must never
// block. The work is not cancellable: an abort of the awaiting task takes
// effect once `fn` has returned. A failure comes back as an Error, never
// lost: an exception escaping `fn` becomes "blocking work failed" with the
// exception's text as the cause.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/detail/blocking_pool.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time/latency_histogram.hpp"

namespace tessarin::rt {

// How long work given to any blocking pool of the process waited for one of
// its threads, from its posting to its start: the figures of a run, read at
// its end. Timed on the real clock, not an injected one: the wait is a
// hand-off between real threads, which a simulated clock does not see, and
// the figures are the whole process's, across every runtime in it.
LatencyHistogram& blocking_wait_times() noexcept;

namespace detail {

template <class T>
struct BlockingResult {
  using type = Result<T>;
};
template <class T>
struct BlockingResult<std::expected<T, Error>> {
  using type = Result<T>;
};

Error blocking_failure(std::exception_ptr e);

template <class F>
auto invoke_blocking(F& fn) noexcept -> typename BlockingResult<std::invoke_result_t<F&>>::type {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn);
      return {};
    } else {
      return std::invoke(fn);
    }
  } catch (...) {
    return std::unexpected(blocking_failure(std::current_exception()));
  }
}

BlockingPool& blocking_pool_of(const Executor& ex);
void report_blocking_panic(std::exception_ptr e);

// The clock of blocking_wait_times().
inline Instant blocking_wait_now() noexcept { return system_clock().now(); }

inline void note_blocking_start(Instant posted) noexcept {
  blocking_wait_times().record(blocking_wait_now() - posted);
}

}  // namespace detail

// Result<T> for a `fn` returning T or Result<T>; Result<void> for void.
// Takes `fn` by value: the work starts only when the result is awaited, and
// a reference would dangle when a temporary callable is passed and the
// awaitable kept to be awaited later.
template <class F>
Awaitable<typename detail::BlockingResult<std::invoke_result_t<F&>>::type> run_blocking(F fn) {
  using Out = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;
  auto ex = co_await boost::asio::this_coro::executor;
  auto& pool = detail::blocking_pool_of(ex);
  auto initiate = [&pool, ex](auto handler, F work) {
    boost::asio::post(pool.executor(), [handler = std::move(handler), work = std::move(work),
                                        guard = boost::asio::make_work_guard(ex),
                                        posted = detail::blocking_wait_now()]() mutable {
      detail::note_blocking_start(posted);
      Out out = detail::invoke_blocking(work);
      auto home = boost::asio::get_associated_executor(handler, guard.get_executor());
      boost::asio::post(home, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Out)>(
      initiate, boost::asio::use_awaitable, std::move(fn));
}

// Runs `fn` on the blocking pool of `ex`'s runtime without waiting for it:
// for work whose outcome nobody awaits (a flush that only makes a file
// survive a power loss), which `fn` reports itself. An exception escaping
// `fn` is a bug and is reported as a panic. Work still queued when the
// runtime shuts down is dropped.
template <class F>
void post_blocking(const Executor& ex, F&& fn) {
  boost::asio::post(detail::blocking_pool_of(ex).executor(), [fn = std::decay_t<F>(std::forward<F>(fn)),
                                                                posted = detail::blocking_wait_now()]() mutable {
    detail::note_blocking_start(posted);
    try {
      fn();
    } catch (...) {
      detail::report_blocking_panic(std::current_exception());
    }
  });
}

}  // namespace tessarin::rt
