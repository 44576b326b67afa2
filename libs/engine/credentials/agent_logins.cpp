#include "engine/credentials/agent_logins.hpp"

#include "base/json/members.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/agent_accounts/claude_refresh_lock.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "engine/agent_accounts/slot_store.hpp"

namespace tessarin::engine::credentials {

namespace {

void set_when_present(json::Object& into, std::string_view key, const std::optional<std::string>& text) {
  if (text) into.set(std::string(key), json::Value(*text));
}

// The saved-login form the writers take: the credentials document and the
// account record Claude Code shows.
agent_accounts::Slot claude_slot(const dispatch::ClaudeVaultLogin& login) {
  json::Object credentials;
  credentials.set("claudeAiOauth", login.credentials);
  json::Object account;
  account.set("emailAddress", json::Value(login.profile.email));
  set_when_present(account, "displayName", login.profile.display_name);
  set_when_present(account, "organizationName", login.profile.organization);
  json::Object config;
  config.set("oauthAccount", json::Value(std::move(account)));
  agent_accounts::Slot slot;
  slot.harness = proto::HarnessKind::ClaudeCode;
  slot.account_key = login.profile.email;
  slot.profile.email = login.profile.email;
  slot.profile.display_name = login.profile.display_name;
  slot.profile.organization = login.profile.organization;
  slot.profile.plan = login.profile.plan;
  slot.credentials = json::Value(std::move(credentials));
  slot.claude_config = json::Value(std::move(config));
  return slot;
}

}  // namespace

rt::Awaitable<Result<void>> write_claude_login(const agent_accounts::LiveLocations& at,
                                               const dispatch::ClaudeVaultLogin& login, const rt::Clock& clock,
                                               rt::Executor executor) {
  if (!json::nonempty_string_member(login.credentials, "accessToken"))
    co_return fail("the vault's Claude Code login holds no access token");
  auto lock = co_await agent_accounts::lock_claude_login(at.claude_config_dir, clock, executor);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto write = [at, slot = claude_slot(login)] { return agent_accounts::switch_claude_credentials(at, slot); };
  auto written = co_await rt::run_blocking(std::move(write));
  lock->release();
  if (!written) co_return fail(std::move(written.error()).context("couldn't write Claude Code's login"));
  co_return Result<void>{};
}

rt::Awaitable<Result<void>> write_codex_login(const agent_accounts::LiveLocations& at,
                                              const dispatch::CodexVaultLogin& login) {
  if (!login.auth_json.is_object()) co_return fail("the vault's Codex login is not an auth.json object");
  agent_accounts::Slot slot;
  slot.harness = proto::HarnessKind::Codex;
  slot.credentials = login.auth_json;
  auto write = [at, slot = std::move(slot)] { return agent_accounts::install_codex_login(at, slot); };
  auto written = co_await rt::run_blocking(std::move(write));
  if (!written) co_return fail(std::move(written.error()).context("couldn't write Codex's login"));
  co_return Result<void>{};
}

}  // namespace tessarin::engine::credentials
