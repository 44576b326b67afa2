// Helpers shared by the engine's tests: a temporary folder and a runtime
// the test thread drives in simulated time.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::testing {

using ::tessarin::test::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) { return ::tessarin::test::read_file(p); }

inline unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

// The test thread runs every handler; time moves only when the test says.
struct SimulatedRuntime : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0}};
  rt::Executor ex = runtime.executor();
  rt::SimClock clock{[this] { runtime.run_ready(); }};

  template <class F>
  auto start(F fn) {
    auto handle = rt::spawn(ex, std::move(fn));
    runtime.run_ready();
    return handle;
  }
  template <class T>
  auto finish(rt::JoinHandle<T>& handle) {
    return rt::block_on(runtime, handle.join());
  }
};

}  // namespace tessarin::engine::testing
