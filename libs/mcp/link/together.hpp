// Engine reads awaited together on the caller's task: every read runs at
// once, the first to fail cancels the others (dropped unfinished) and its
// error is the answer; otherwise all values, in the order given. `each`
// runs a list of operations that cannot fail together, every one to its end.
//
// Runs child coroutines on the caller's executor; nothing outlives the call.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <vector>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::mcp {

namespace detail {

struct StopOnFailure {
  template <class T>
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& error, const Result<T>& value) const {
    return error || !value ? boost::asio::cancellation_type::all : boost::asio::cancellation_type::none;
  }
};

template <std::size_t... I, class Results>
Result<std::tuple<typename std::tuple_element_t<2 + 2 * I, Results>::value_type...>> gather(
    std::index_sequence<I...>, Results& results) {
  constexpr std::size_t count = sizeof...(I);
  const auto& order = std::get<0>(results);
  // The position at which each read finished.
  std::array<std::size_t, count> finished{};
  for (std::size_t at = 0; at < count; ++at) finished[order[at]] = at;
  // The first read to finish with a failure decides.
  std::size_t first_failure = count;
  std::size_t failed = count;
  auto note = [&](std::size_t index, bool bad) {
    if (bad && finished[index] < first_failure) {
      first_failure = finished[index];
      failed = index;
    }
  };
  (note(I, std::get<2 + 2 * I>(results).has_value() == false && !std::get<1 + 2 * I>(results)), ...);
  if (failed == count) {
    // No failed value: an exception (not a cancellation of ours) passes on.
    ((std::get<1 + 2 * I>(results) ? std::rethrow_exception(std::get<1 + 2 * I>(results)) : void()), ...);
    return std::tuple(std::move(*std::get<2 + 2 * I>(results))...);
  }
  Error error("");
  ((I == failed ? void(error = std::get<2 + 2 * I>(results).error()) : void()), ...);
  return std::unexpected(std::move(error));
}

}  // namespace detail

template <class... T>
rt::Awaitable<Result<std::tuple<T...>>> together(rt::Awaitable<Result<T>>... reads) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto results = co_await boost::asio::experimental::make_parallel_group(
                     boost::asio::co_spawn(ex, std::move(reads), boost::asio::deferred)...)
                     .async_wait(detail::StopOnFailure{}, boost::asio::use_awaitable);
  co_return detail::gather(std::index_sequence_for<T...>{}, results);
}

// Every operation at once; their values in the order given, whatever the
// order they finish in.
template <class T>
rt::Awaitable<std::vector<T>> each(std::vector<rt::Awaitable<T>> operations) {
  std::vector<T> out;
  if (operations.empty()) co_return out;
  auto ex = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(ex, std::move(operations.front()), boost::asio::deferred));
  std::vector<Op> ops;
  for (auto& operation : operations) ops.push_back(boost::asio::co_spawn(ex, std::move(operation), boost::asio::deferred));
  auto [order, errors, values] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    out.push_back(std::move(values[i]));
  }
  co_return out;
}

}  // namespace tessarin::mcp
