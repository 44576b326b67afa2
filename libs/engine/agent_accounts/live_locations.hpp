// Where each agent program keeps its live login, worked out once at start
// from the environment and the home folder and never recomputed.
//
// A plain value; `live_locations` reads the environment once and keeps no
// state, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/env/environment.hpp"

namespace tessarin::engine::agent_accounts {

struct LiveLocations {
  std::filesystem::path data_dir;
  std::filesystem::path claude_config_dir;
  std::filesystem::path claude_account_file;
  std::filesystem::path codex_home;
  std::filesystem::path cursor_auth_file;
  std::filesystem::path grok_home;
  std::filesystem::path devin_credentials_file;
  std::filesystem::path opencode_auth_file;
  std::filesystem::path pi_agent_dir;
  std::filesystem::path hermes_home;
  // Absent when GEMINI_HOME (or its default) does not resolve.
  std::optional<std::filesystem::path> antigravity_home;
};

// A variable counts as set only with a non-empty value; values are used as
// they are (a relative GROK_HOME stays relative). On a Cloud device the
// Codex home is the engine's managed one (sessions/codex_home.hpp).
LiveLocations live_locations(const std::filesystem::path& data_dir, const env::Environment& env);

}  // namespace tessarin::engine::agent_accounts
