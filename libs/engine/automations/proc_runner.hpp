// Short outside commands of automations (the preflight script, gh): started
// without a shell as the leader of a process group, standard input from the
// null device, within a time limit on the given clock. Every outcome is the
// program's output or one line of error text that begins with the label.
//
// At most 8 MiB of standard output and the last 64 KiB of standard error
// are kept while the pipes are read (the rest is read and dropped, so the
// child never blocks). A time-out, an aborted caller, or the program's end
// kills the whole group, so nothing it started outlives it.
//
// A coroutine without shared state; any number may run at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::automations {

inline constexpr std::size_t proc_output_limit = 8 * 1024 * 1024;
inline constexpr std::size_t proc_error_tail = 64 * 1024;

struct ProcRequest {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> folder;
  std::vector<std::pair<std::string, std::string>> env;
  // Begins every error text; the program when empty.
  std::string label;
  std::chrono::nanoseconds limit{std::chrono::seconds{30}};
  // The time limit's.
  std::reference_wrapper<const rt::Clock> clock;
  // What the program starts from, before `env`.
  env::Environment base_env;
};

// The output (invalid UTF-8 replaced), or: "<label> didn't start: ...",
// "<label> timed out after <s>s", "<label>: <last line of stderr>",
// "<label> exited with exit status: 2".
rt::Awaitable<Result<std::string>> proc_output(ProcRequest request);

// The last line of a trimmed error text ("" when there is none).
std::string last_error_line(std::string_view stderr_text);

}  // namespace tessarin::engine::automations
