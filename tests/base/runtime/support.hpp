// Helpers shared by the runtime toolkit's tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::rt::testing {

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
