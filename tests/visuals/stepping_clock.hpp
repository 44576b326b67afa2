// A clock whose time moves 1 ms at every reading: a budget runs out after so
// many reads, without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/runtime/clock.hpp"

namespace tessarin::visuals::testing {

class SteppingClock final : public rt::Clock {
public:
  rt::Instant now() const override {
    const std::int64_t ns = ns_.fetch_add(1'000'000) + 1'000'000;
    return rt::Instant(std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(ns)));
  }
  std::int64_t wall_ms() const override { return ns_.load() / 1'000'000; }
  rt::Awaitable<void> sleep_until(rt::Instant) const override { co_return; }

  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(ns_.load() / 1'000'000); }

private:
  mutable std::atomic<std::int64_t> ns_{0};
};

}  // namespace tessarin::visuals::testing
