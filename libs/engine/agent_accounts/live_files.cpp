#include "engine/agent_accounts/live_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/fs/read_file.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/toml_credentials.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";

// Keys of Claude Code's credentials that belong to this machine and stay
// when the account changes, in the order they are written.
constexpr std::array<std::string_view, 5> machine_owned_keys{"mcpOAuth", "mcpOAuthClientConfig", "mcpXaaIdp",
                                                             "mcpXaaIdpConfig", "pluginSecrets"};
bool machine_owned(std::string_view key) { return std::ranges::find(machine_owned_keys, key) != machine_owned_keys.end(); }

Result<void> make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec));
  return {};
}

const std::filesystem::path credentials_path(const LiveLocations& at) { return at.claude_config_dir / ".credentials.json"; }

}  // namespace

bool remove_member(json::Object& object, std::string_view key) {
  auto& entries = object.entries;
  auto it = std::ranges::find_if(entries, [&](const json::Member& m) { return m.key == key; });
  if (it == entries.end()) return false;
  if (&*it != &entries.back()) *it = std::move(entries.back());
  entries.pop_back();
  return true;
}

std::optional<json::Value> read_json_object(const std::filesystem::path& path) {
  auto text = tessarin::fs::read_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<json::Value> read_claude_credentials(const LiveLocations& at) { return read_json_object(credentials_path(at)); }

std::optional<json::Value> read_devin_credentials(const LiveLocations& at) {
  auto text = tessarin::fs::read_file(at.devin_credentials_file);
  if (!text) return std::nullopt;
  return parse_toml_object(*text);
}

std::optional<std::string> live_account_key(const LiveLocations& at, HarnessKind harness,
                                            const std::optional<std::string>& /*store_key*/) {
  switch (harness) {
    case HarnessKind::ClaudeCode: {
      auto file = read_json_object(at.claude_account_file);
      if (!file) return std::nullopt;
      const auto* account = file->find("oauthAccount");
      if (!account || !account->is_object()) return std::nullopt;
      return json::nonempty_string_member_copy(account, "accountUuid").or_else([&] { return json::nonempty_string_member_copy(account, "emailAddress"); });
    }
    case HarnessKind::Codex: {
      auto auth = read_json_object(at.codex_home / "auth.json");
      if (!auth) return std::nullopt;
      auto login = codex_identity(*auth);
      if (!login) return std::nullopt;
      return login->account_key;
    }
    case HarnessKind::Grok: {
      auto auth = read_json_object(at.grok_home / "auth.json");
      if (!auth) return std::nullopt;
      auto login = grok_identity(*auth);
      if (!login) return std::nullopt;
      return login->account_key;
    }
    case HarnessKind::Cursor: {
      auto auth = read_json_object(at.cursor_auth_file);
      if (!auth) return std::nullopt;
      auto login = cursor_identity(*auth, now_ms());
      if (!login) return std::nullopt;
      return login->account_key;
    }
    case HarnessKind::Devin: {
      auto credentials = read_devin_credentials(at);
      if (!credentials) return std::nullopt;
      auto login = devin_identity(*credentials);
      if (!login) return std::nullopt;
      return login->account_key;
    }
    default:
      return std::nullopt;
  }
}

std::optional<json::Value> read_provider_oauth_entry(const LiveLocations& at, HarnessKind harness,
                                                     const std::string& provider) {
  if (harness != HarnessKind::Pi && harness != HarnessKind::Opencode) return std::nullopt;
  auto file = read_json_object(harness == HarnessKind::Pi ? at.pi_agent_dir / "auth.json" : at.opencode_auth_file);
  const auto* entry = file ? file->find(provider) : nullptr;
  const auto* type = entry ? entry->find("type") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "oauth" || !json::nonempty_string_member_copy(entry, "access")) return std::nullopt;
  return *entry;
}

Result<void> install_codex_login(const LiveLocations& at, const Slot& slot) {
  if (auto made = make_dirs(at.codex_home); !made) return made;
  return write_atomic(at.codex_home / "auth.json", json::write(slot.credentials, json::Format::Pretty), true);
}

Result<void> install_cursor_login(const LiveLocations& at, const Slot& slot) {
  if (auto made = make_dirs(at.cursor_auth_file.parent_path()); !made) return made;
  return write_atomic(at.cursor_auth_file, json::write(slot.credentials, json::Format::Pretty), true);
}

Result<void> install_devin_login(const LiveLocations& at, const Slot& slot) {
  auto document = toml_document(slot.credentials);
  if (!document) return fail("serialize devin credentials: " + document.error().message());
  if (auto made = make_dirs(at.devin_credentials_file.parent_path()); !made) return made;
  return write_atomic(at.devin_credentials_file, *document, true);
}

Result<void> switch_claude_credentials(const LiveLocations& at, const Slot& slot) {
  auto account_file = read_json_object(at.claude_account_file);
  std::error_code ec;
  if (!account_file) {
    if (std::filesystem::exists(std::filesystem::symlink_status(at.claude_account_file, ec)))
      return fail(std::string("~/.claude.json exists but could not be parsed — not switching to avoid wiping it. "
                              "Fix or remove the file and try again."));
    account_file = json::Value(json::Object{});
  }
  const auto live = read_claude_credentials(at);

  json::Value next = slot.credentials;
  if (live && slot.credentials.is_object() && slot.credentials.find("claudeAiOauth")) {
    std::vector<std::string> unknown;
    for (const auto& m : live->as_object().entries)
      if (m.key != "claudeAiOauth" && m.key != "trustedDeviceToken" && !machine_owned(m.key)) unknown.push_back(m.key);
    if (!unknown.empty())
      LOG_DEBUG(log_target, "live Claude credentials have sibling keys we don't recognize; treating them as slot-owned",
                {"keys", fmt::format("{}", fmt::join(unknown, ","))});
    json::Object merged;
    for (const auto& m : slot.credentials.as_object().entries)
      if (!machine_owned(m.key)) merged.set(m.key, m.value);
    for (auto key : machine_owned_keys)
      if (const auto* v = live->find(key)) merged.set(std::string(key), *v);
    next = json::Value(std::move(merged));
  }

  // What to put back should the account file not take the switch.
  auto previous = tessarin::fs::read_file_if_exists(credentials_path(at));
  if (auto made = make_dirs(at.claude_config_dir); !made) return made;
  if (auto wrote = write_atomic(credentials_path(at), json::write(next), true); !wrote) return wrote;

  auto& account = account_file->as_object();
  const auto* config = slot.claude_config && slot.claude_config->is_object() ? &*slot.claude_config : nullptr;
  if (const auto* oauth = config ? config->find("oauthAccount") : nullptr) {
    account.set("oauthAccount", *oauth);
  } else {
    json::Object built;
    built.set("accountUuid", json::Value(slot.account_key));
    built.set("emailAddress", json::Value(slot.profile.email));
    built.set("organizationName", slot.profile.organization ? json::Value(*slot.profile.organization) : json::Value());
    built.set("displayName", slot.profile.display_name ? json::Value(*slot.profile.display_name) : json::Value());
    account.set("oauthAccount", json::Value(std::move(built)));
  }
  const auto* user_id = config ? config->find("userID") : nullptr;
  if (user_id && user_id->is_string()) account.set("userID", *user_id);
  else remove_member(account, "userID");

  auto wrote = write_atomic(at.claude_account_file, json::write(*account_file), false);
  if (wrote) return {};
  if (previous && *previous) {
    (void)write_atomic(credentials_path(at), **previous, true);
  } else if (previous) {
    std::filesystem::remove(credentials_path(at), ec);
  }
  return wrote;
}

Result<void> sign_out_claude(const LiveLocations& at) {
  if (auto live = read_claude_credentials(at)) {
    remove_member(live->as_object(), "claudeAiOauth");
    if (auto wrote = write_atomic(credentials_path(at), json::write(*live), true); !wrote) return wrote;
  }
  if (auto file = read_json_object(at.claude_account_file); file && file->find("oauthAccount")) {
    remove_member(file->as_object(), "oauthAccount");
    if (auto wrote = write_atomic(at.claude_account_file, json::write(*file), false); !wrote) return wrote;
  }
  return {};
}

Result<void> remove_live_file(const LiveLocations& at, HarnessKind harness) {
  std::filesystem::path path;
  switch (harness) {
    case HarnessKind::Codex: path = at.codex_home / "auth.json"; break;
    case HarnessKind::Cursor: path = at.cursor_auth_file; break;
    case HarnessKind::Devin: path = at.devin_credentials_file; break;
    default: return {};
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::io(ec));
  return {};
}

}  // namespace tessarin::engine::agent_accounts
