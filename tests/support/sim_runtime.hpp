// A runtime the test thread drives in simulated time: the toolkit's
// deterministic test mode, shared by the test programs of every module.
//
// No worker threads: the test thread runs every handler, so "has the task
// got past this point" is a plain check after run_ready(), and time moves
// only when the test advances `clock` (each due timer fires, and the woken
// tasks run, before the next one). A fixture belongs to its test's thread.
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::test {

struct SimulatedRuntime : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0}};
  rt::Executor ex = runtime.executor();
  rt::SimClock clock{[this] { runtime.run_ready(); }};

  // Spawns the task and runs it (and whatever it wakes) until all wait.
  template <class F>
  auto start(F fn) {
    auto handle = rt::spawn(ex, std::move(fn));
    runtime.run_ready();
    return handle;
  }
  // Runs the task to its end and gives its result.
  template <class T>
  auto finish(rt::JoinHandle<T>& handle) {
    return rt::block_on(runtime, handle.join());
  }
};

}  // namespace tessarin::test
