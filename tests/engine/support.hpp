// Helpers shared by the engine's tests: a temporary folder and a runtime
// the test thread drives in simulated time.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::testing {

using ::tessarin::test::SimulatedRuntime;
using ::tessarin::test::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) { return ::tessarin::test::read_file(p); }

inline unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

}  // namespace tessarin::engine::testing
