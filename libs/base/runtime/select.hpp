// A fair select over several sources: waits until one of them has something
// and says which, starting the search after the source chosen last time, so
// a source that is always ready cannot starve the others.
//
// A source is anything with `bool ready_now() const` and
// `Awaitable<void> wait_ready() const` (channel and nudge receivers, watch
// and broadcast receivers, Notify). ready() takes nothing from a source:
// the caller then receives from the one named, which does not wait. One
// Select belongs to one loop (one task); it is not for sharing.
//
// Every wake-up cancels the waits that lost, so a source's wait_ready()
// should end a cancelled wait by returning, not by throwing (the toolkit's
// sources and Clock::wait_until do): ready() checks the sources again
// anyway, and an exception per lost wait costs more than the whole select.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

template <class S>
concept SelectSource = requires(const S& s) {
  { s.ready_now() } -> std::convertible_to<bool>;
  { s.wait_ready() } -> std::same_as<Awaitable<void>>;
};

class Select {
public:
  // The index (in argument order) of a source that is ready.
  template <SelectSource... Sources>
  Awaitable<std::size_t> ready(const Sources&... sources) {
    constexpr std::size_t n = sizeof...(Sources);
    static_assert(n > 0);
    const std::array<std::function<bool()>, n> checks{[&sources] { return sources.ready_now(); }...};
    for (;;) {
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t index = (start_ + i) % n;
        if (checks[index]()) {
          start_ = (index + 1) % n;
          co_return index;
        }
      }
      // Nothing ready: wait until any one is. The waits take nothing, so the
      // ones cancelled when the first completes lose nothing.
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, sources.wait_ready(), boost::asio::deferred)...)
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    }
  }

private:
  std::size_t start_ = 0;
};

}  // namespace tessarin::rt
