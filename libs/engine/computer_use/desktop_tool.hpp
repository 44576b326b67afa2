// The desktop automation tool `quindesk`: where it lives, and one run of it.
// A run starts the program with the request's argument list (no shell), its
// home folder as QUINDESK_HOME (0700) and no other QUINDESK_ variable, drains
// its output as it comes, and waits for its exit while asking the stop check
// every 15 ms; the answer is the one JSON object with `ok` it printed. After
// the exit the pipes are drained until they close, the limit passes (then
// what they gave is read) or the stop check says stop (`Cancelled`): a child
// the tool left holding them never holds the run.
//
// A run blocks its thread for up to its limit: call it from the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"

namespace tessarin::engine::computer_use {

struct DesktopToolLocation {
  std::filesystem::path program;
  std::filesystem::path home;
  // The environment the tool starts from: the engine's.
  env::Environment env;
};

// The data folder (TESSARIN_DATA_DIR, else ~/.tessarin) joined with
// "quindesk" as the home; the program is TESSARIN_QUINDESK when set and not
// empty, else `quindesk` beside the engine's own executable when that is a
// regular file; the tool starts from `env`. Nothing without a data folder or
// a program.
std::optional<DesktopToolLocation> locate_desktop_tool(const env::Environment& env,
                                                       const std::filesystem::path& own_executable);

struct DesktopToolError {
  enum class Kind { Cancelled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::chrono::nanoseconds limit{};
  std::string message;
};

using StopCheck = std::function<bool()>;

// Standard output past this is not read, per pipe.
inline constexpr std::size_t desktop_output_cap = 48u << 20;

std::expected<json::Value, DesktopToolError> spawn_desktop_helper(const DesktopToolLocation& location,
                                                                  const std::vector<std::string>& args,
                                                                  std::chrono::nanoseconds limit,
                                                                  const StopCheck& stop);

}  // namespace tessarin::engine::computer_use
