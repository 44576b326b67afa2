// A deadline for a relayed call that stays off the reply's path.
//
// rt::with_timeout races the call against a timer as two child coroutines
// and waits for both: on every reply the timer's cancellation completes
// through the context's shared queue, which wakes another worker, and the
// caller goes on wherever that completion runs. Here the call runs as the
// one child of the caller, on its strand, and the deadline is a task of its
// own that, once due, cuts the call short through that strand; a reply
// resumes the caller at once, and the timer task is only told to stop,
// never waited for.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::dispatch {

namespace detail {

// The call's stop, touched on the caller's strand only.
struct DeadlineStop {
  boost::asio::cancellation_signal signal;
  bool passed = false;
};

inline rt::Awaitable<void> stop_at(const rt::Clock& clock, rt::Instant at, rt::Executor strand,
                                   std::weak_ptr<DeadlineStop> weak) {
  co_await clock.sleep_until(at);
  boost::asio::dispatch(strand, [weak = std::move(weak)] {
    if (auto stop = weak.lock()) {
      stop->passed = true;
      stop->signal.emit(boost::asio::cancellation_type::terminal);
    }
  });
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
  auto timer = rt::spawn(strand, detail::stop_at(clock, clock.now() + d, strand, stop));
  // The caller's own cancellation goes on to the op, which waits under the
  // deadline's slot.
  auto state = co_await asio::this_coro::cancellation_state;
  state.slot().assign([stop](asio::cancellation_type type) { stop->signal.emit(type); });
  struct Leave {
    rt::JoinHandle<void>& timer;
    asio::cancellation_slot slot;
    ~Leave() {
      slot.clear();
      timer.abort();
    }
  } leave{timer, state.slot()};
  try {
    auto bound = asio::bind_cancellation_slot(stop->signal.slot(), asio::use_awaitable);
    T value = co_await asio::co_spawn(strand, std::move(op), std::move(bound));
    co_return std::optional<T>(std::move(value));
  } catch (const boost::system::system_error& e) {
    if (!stop->passed || e.code() != asio::error::operation_aborted) throw;
  }
  co_return std::nullopt;
}

}  // namespace tessarin::engine::dispatch
