// Design file work on the blocking pool, raced against a deadline on the
// caller's clock: past it the caller hears "{what} timed out" and the work
// finishes in the background (a write may still land); work that ends
// without a result gives "{what} failed: {cause}".
#pragma once

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <string_view>

#include "base/runtime/blocking.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "engine/design/design_error.hpp"

namespace tessarin::engine::design {

inline constexpr auto file_work_deadline = std::chrono::seconds(6);

// `fn` returns a DesignResult<T>; pass it as a named value moved in.
template <class T, class F>
rt::Awaitable<Result<T>> file_work(const rt::Clock& clock, std::string_view what, F fn) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto slot = rt::oneshot<Result<DesignResult<T>>>();
  rt::post_blocking(ex, [reply = std::move(slot.sender), fn = std::move(fn)]() mutable {
    try {
      reply.send(Result<DesignResult<T>>(fn()));
    } catch (const std::exception& e) {
      reply.send(Result<DesignResult<T>>(fail(e.what())));
    }
  });
  auto got = co_await rt::with_timeout(clock, file_work_deadline, slot.receiver.recv());
  if (!got) co_return fail(fmt::format("{} timed out", what));
  if (!*got) co_return fail(fmt::format("{} failed: work ended without a result", what));
  auto& outcome = **got;
  if (!outcome) co_return fail(fmt::format("{} failed: {}", what, outcome.error().message()));
  if (!*outcome) co_return fail(to_error(outcome->error()));
  co_return std::move(**outcome);
}

}  // namespace tessarin::engine::design
