#include "engine/agent_accounts/live_locations.hpp"

#include <string>

#include "base/env/data_home.hpp"
#include "engine/sessions/codex_home.hpp"
#include "harness/credentials/agent_homes.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

std::optional<std::filesystem::path> set_path(const env::Environment& env, const char* name) {
  auto value = env.text(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

LiveLocations live_locations(const std::filesystem::path& data_dir, const env::Environment& env) {
  const std::filesystem::path home = set_path(env, "HOME").or_else([&] { return set_path(env, "USERPROFILE"); }).value_or("/");
  const auto xdg_data = env::data_home_dir(env, home);
  const auto claude_dir = set_path(env, "CLAUDE_CONFIG_DIR");
  LiveLocations out{
      .data_dir = data_dir,
      .claude_config_dir = claude_dir.value_or(home / ".claude"),
      .claude_account_file = claude_dir ? *claude_dir / ".claude.json" : home / ".claude.json",
      .codex_home = sessions::codex_home(data_dir, home, env),
      .cursor_auth_file = home / ".cursor" / "sdk" / "auth.json",
      .grok_home = set_path(env, "GROK_HOME").value_or(home / ".grok"),
      .devin_credentials_file = xdg_data / "devin" / "credentials.toml",
      .opencode_auth_file = xdg_data / "opencode" / "auth.json",
      .pi_agent_dir = set_path(env, "PI_CODING_AGENT_DIR").value_or(home / ".pi" / "agent"),
      .hermes_home = set_path(env, "HERMES_HOME").value_or(home / ".hermes"),
  };
  if (auto gemini = tessarin::harness::antigravity_paths::gemini_home(env)) out.antigravity_home = std::move(*gemini);
  return out;
}

}  // namespace tessarin::engine::agent_accounts
