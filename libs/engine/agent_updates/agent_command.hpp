// The one runner of outside programs for agent updates: an agent program's
// version, update or update-check subcommand, `brew`. The child runs in a
// process group of its own with standard input from the null device,
// `NO_COLOR=1` and none of the engine's `TESSARIN_*` variables; its group is
// killed whenever the run ends. The caller gets the output text or one line
// of error text meant for the user.
//
// A coroutine on the calling executor; runs share nothing, any number may
// proceed at once. The time limit runs on the clock it is given.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::agent_updates {

inline constexpr std::size_t kept_output_bytes = 1024 * 1024;  // per stream, the last of it
inline constexpr std::size_t detail_chars = 300;
inline constexpr std::size_t logged_output_chars = 4000;

struct AgentCommand {
  rt::Duration timeout{};
  std::filesystem::path program;
  std::vector<std::string> args;
  // Applied in order after NO_COLOR=1, so a pair may override it.
  std::vector<std::pair<std::string, std::string>> env;
};

// The output text, or the error text.
using CommandOutcome = std::expected<std::string, std::string>;

// Success: the trimmed standard output, else the trimmed standard error.
// Failure: "could not run {}: {}", "{} timed out" or "{} exited with
// {status}{: first meaningful line}", the last also logged as "agent CLI
// command failed" with the output's tail, credentials masked.
rt::Awaitable<CommandOutcome> run_agent_command(AgentCommand command, env::Environment env, const rt::Clock& clock);

// A raw wait status as the failure texts show it: "exit status: 3",
// "signal: 9".
std::string command_status_text(int raw_status);

// ": " and the first line with a letter or digit, trimmed and cut to 300
// characters ("…" added), or nothing.
std::string failure_detail(std::string_view output);

}  // namespace tessarin::engine::agent_updates
