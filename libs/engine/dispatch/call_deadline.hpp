// A deadline for a relayed call that stays off the reply's path.
//
// rt::with_timeout races the call against a timer as two child coroutines
// and waits for both: on every reply the timer's cancellation completes
// through the context's shared queue, which wakes another worker, and the
// caller goes on wherever that completion runs. Here the call runs as the
// one child of the caller, on its strand, and the deadline is a second
// coroutine on that strand that, once due, cuts the call short; a reply
// resumes the caller at once, and the deadline is only told to stop, never
// waited for.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::dispatch {

namespace detail {

// The call's stop and the deadline's own, touched on the caller's strand
// only.
struct DeadlineStop {
  boost::asio::cancellation_signal call;
  boost::asio::cancellation_signal timer;
  bool passed = false;
};

inline rt::Awaitable<void> stop_at(const rt::Clock& clock, rt::Instant at, std::weak_ptr<DeadlineStop> weak) {
  co_await clock.sleep_until(at);
  if (auto stop = weak.lock()) {
    stop->passed = true;
    stop->call.emit(boost::asio::cancellation_type::terminal);
  }
}

}  // namespace detail

// The value of `op`, or nullopt when `d` of the clock's time passed first
// (the op is then cut short). A value the op still produced is returned.
// Cancelling the caller cancels the op.
template <class T>
rt::Awaitable<std::optional<T>> within_deadline(const rt::Clock& clock, rt::Duration d, rt::Awaitable<T> op) {
  namespace asio = boost::asio;
  auto strand = co_await asio::this_coro::executor;
  auto stop = std::make_shared<detail::DeadlineStop>();
  // The deadline runs beside the call on this strand, started here up to
  // its sleep; its end is never waited for.
  auto timer_done = [stop](std::exception_ptr) {};
  asio::co_spawn(strand, detail::stop_at(clock, clock.now() + d, stop),
                 asio::bind_cancellation_slot(stop->timer.slot(), std::move(timer_done)));
  // The caller's own cancellation goes on to the op, which waits under the
  // deadline's slot.
  auto state = co_await asio::this_coro::cancellation_state;
  state.slot().assign([stop](asio::cancellation_type type) { stop->call.emit(type); });
  struct Leave {
    detail::DeadlineStop& stop;
    asio::cancellation_slot slot;
    ~Leave() {
      slot.clear();
      stop.timer.emit(asio::cancellation_type::terminal);
    }
  } leave{*stop, state.slot()};
  try {
    auto bound = asio::bind_cancellation_slot(stop->call.slot(), asio::use_awaitable);
    T value = co_await asio::co_spawn(strand, std::move(op), std::move(bound));
    co_return std::optional<T>(std::move(value));
  } catch (const boost::system::system_error& e) {
    if (!stop->passed || e.code() != asio::error::operation_aborted) throw;
  }
  co_return std::nullopt;
}

}  // namespace tessarin::engine::dispatch
