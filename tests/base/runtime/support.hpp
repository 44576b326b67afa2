// Helpers shared by the runtime toolkit's tests; the simulated runtime they
// run on is tests/support/sim_runtime.hpp.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/sim_runtime.hpp"

namespace tessarin::rt::testing {

// Counts its own destruction: a task capturing one shows when its frame
// was destroyed.
struct CountOnDestroy {
  explicit CountOnDestroy(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  CountOnDestroy(CountOnDestroy&& other) noexcept = default;
  std::shared_ptr<std::atomic<int>> count;
  ~CountOnDestroy() {
    if (count) ++*count;
  }
};

}  // namespace tessarin::rt::testing
