// Helpers shared by the runtime toolkit's tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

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

// A runtime without worker threads: the test thread runs every handler, so
// "has the task got past this point" is a plain check after run_ready().
struct ManualRuntime : ::testing::Test {
  Runtime rt{RuntimeOptions{.worker_threads = 0}};
  Executor ex = rt.executor();

  template <class F>
  auto start(F fn) {
    auto handle = spawn(ex, std::move(fn));
    rt.run_ready();
    return handle;
  }
  // Runs the task to its end and returns its result.
  template <class T>
  detail::Flattened<T> finish(JoinHandle<T>& handle) {
    return block_on(rt, handle.join());
  }
};

}  // namespace tessarin::rt::testing
