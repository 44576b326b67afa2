// Runs two coroutines side by side on the calling task's strand and returns
// the result of the one that ends first; the other is cancelled and awaited.
// An abort of the calling task cancels both.
#pragma once

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/runtime.hpp"

namespace tessarin::rpc::detail {

template <class T>
rt::Awaitable<T> first_of(rt::Awaitable<T> a, rt::Awaitable<T> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, a_error, a_value, b_error, b_value] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(a), boost::asio::deferred),
          boost::asio::co_spawn(ex, std::move(b), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (a_error) std::rethrow_exception(a_error);
    co_return std::move(a_value);
  }
  if (b_error) std::rethrow_exception(b_error);
  co_return std::move(b_value);
}

}  // namespace tessarin::rpc::detail
