// A select source for a deadline that may be unset: ready once the clock
// reaches `at`; never without one.
//
// A plain view over its clock and the never-notified Notify it waits on
// without a deadline; it belongs to one wait of one task.
#pragma once

#include <optional>

#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"

namespace tessarin::rt {

struct DeadlineSource {
  const Clock& clock;
  std::optional<Instant> at;
  const Notify& never;
  bool ready_now() const { return at && clock.now() >= *at; }
  Awaitable<void> wait_ready() const { return at ? reached(clock, *at) : never.wait_ready(); }

private:
  static Awaitable<void> reached(const Clock& clock, Instant at) { (void)co_await clock.wait_until(at); }
};

}  // namespace tessarin::rt
