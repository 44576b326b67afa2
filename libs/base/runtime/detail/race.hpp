// Racing some work against a stop condition (a timeout, a token).
//
// Both run as child coroutines on the caller's strand; when one ends the
// other is cancelled and awaited. A value the work produced is never
// dropped: if the work finished with a value, even at the same moment the
// stop fired, that value is returned.
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::rt::detail {

bool is_operation_aborted(std::exception_ptr e);
// Throws operation_aborted when the calling coroutine itself was cancelled.
Awaitable<void> throw_if_cancelled_here();

// The work's value, or nullopt when `stop` ended first.
template <class T>
Awaitable<std::optional<Stored<T>>> run_until(Awaitable<T> work, Awaitable<void> stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, work_error, work_value, stop_error, stop_value] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, hold_value(std::move(work)), boost::asio::deferred),
          boost::asio::co_spawn(ex, hold_value(std::move(stop)), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)order;
  (void)stop_value;
  if (!work_error && work_value) co_return std::move(work_value);
  if (work_error && !is_operation_aborted(work_error)) std::rethrow_exception(work_error);
  if (stop_error && !is_operation_aborted(stop_error)) std::rethrow_exception(stop_error);
  co_await throw_if_cancelled_here();
  co_return std::nullopt;
}

}  // namespace tessarin::rt::detail
