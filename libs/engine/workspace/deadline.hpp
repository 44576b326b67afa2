// A point in time on an injectable clock as a source of rt::Select: ready
// once the clock reaches it; an unset deadline is never ready.
//
// Owned by the one loop that selects on it.
#pragma once

#include <optional>

#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"

namespace tessarin::engine::workspace {

class Deadline {
public:
  explicit Deadline(const rt::Clock& clock) : clock_(&clock) {}

  void set(rt::Instant at) { at_ = at; }
  void clear() { at_.reset(); }
  bool is_set() const { return at_.has_value(); }
  std::optional<rt::Instant> at() const { return at_; }

  bool ready_now() const { return at_ && clock_->now() >= *at_; }
  rt::Awaitable<void> wait_ready() const {
    if (at_) {
      co_await clock_->wait_until(*at_);
      co_return;
    }
    co_await never_.wait_ready();
  }

private:
  const rt::Clock* clock_;
  std::optional<rt::Instant> at_;
  rt::Notify never_;  // never notified: an unset deadline waits forever
};

// A repeating timer whose late ticks are not made up: after a tick the next
// one comes a full period later than the tick was due, or than now when it
// is already past.
class Ticker {
public:
  Ticker(const rt::Clock& clock, rt::Duration period) : deadline_(clock), clock_(&clock), period_(period) {
    deadline_.set(clock.now());
  }
  // Marks the tick taken and schedules the next.
  void take() {
    auto next = *deadline_.at() + period_;
    const auto now = clock_->now();
    deadline_.set(next > now ? next : now + period_);
  }
  bool ready_now() const { return deadline_.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return deadline_.wait_ready(); }

private:
  Deadline deadline_;
  const rt::Clock* clock_;
  rt::Duration period_;
};

}  // namespace tessarin::engine::workspace
