// Engine reads awaited together on the caller's task: every read runs at
// once, the first to fail cancels the others (dropped unfinished) and its
// error is the answer; otherwise all values, in the order given.
//
// Runs child coroutines on the caller's executor; nothing outlives the call.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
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

}  // namespace tessarin::mcp
