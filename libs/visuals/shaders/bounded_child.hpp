// Runs a helper program as a child under hard limits: its input from a
// memory file, its output through a pipe, an address-space and CPU limit,
// no core file, no files written, no descriptors of ours but the three, and
// a wall-clock deadline (longer, for a loaded machine) after which it is killed. Blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/runtime/clock.hpp"

namespace tessarin::visuals {

struct BoundedRun {
  std::filesystem::path program;
  std::string_view input;
  std::chrono::milliseconds cpu_time{10'000};   // the CPU the child may use
  std::chrono::milliseconds wall_time{30'000};  // then it is killed, also when it waits
  std::size_t memory_bytes = 1024u * 1024 * 1024;
  std::size_t output_cap = 64 * 1024;
  std::reference_wrapper<const rt::Clock> clock;  // measures the wall-clock limit
};

enum class BoundedFailure { StartFailed, TimedOut, Crashed };

// What the child wrote, when it exited with status 0.
std::expected<std::string, BoundedFailure> run_bounded(const BoundedRun& run);

// A program installed beside the running one.
std::filesystem::path sibling_program(std::string_view name);

}  // namespace tessarin::visuals
