// One build of the account list: gather the live logins and capture them
// into their saved logins, move re-keyed Codex logins, then list every
// saved login with the live-only logins after them.
#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "base/json/members.hpp"
#include "base/time/clock.hpp"
#include "engine/agent_accounts/account_list.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/antigravity_login.hpp"
#include "engine/agent_accounts/hermes_pool.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "engine/agent_accounts/save_login.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

// An OpenCode or Pi login its provider could not name: shown, never saved.
CapturedLogin unidentified_provider_login(const std::string& provider, int provider_class) {
  static constexpr std::pair<std::string_view, std::string_view> texts[] = {
      {"ChatGPT account", "ChatGPT"}, {"Claude account", "Claude"}, {"GitHub account", "GitHub Copilot"}};
  const auto& [email, plan] = texts[provider_class == 1 ? 1 : provider_class == 2 ? 2 : 0];
  return CapturedLogin{.account_key = provider + ":unidentified",
                       .profile = {.email = std::string(email), .plan = std::string(plan), .auth_kind = AuthKind::OAuth},
                       .store_key = provider,
                       .credentials = std::nullopt,
                       .claude_config = std::nullopt,
                       .replace_profile = false};
}

// The agents whose saved logins are listed, in list order.
constexpr HarnessKind listed_harnesses[] = {HarnessKind::ClaudeCode, HarnessKind::Codex, HarnessKind::Cursor,
                                            HarnessKind::Grok,       HarnessKind::Devin, HarnessKind::Opencode,
                                            HarnessKind::Pi};

bool keeps_provider(HarnessKind h) { return h == HarnessKind::Hermes || h == HarnessKind::Pi || h == HarnessKind::Opencode; }

// A saved Codex login whose credentials now name another account moves to
// that account's slot, keeping its place in the list.
Result<void> codex_rekey(const std::filesystem::path& data_dir) {
  for (const auto& slot : list_slots(data_dir, HarnessKind::Codex)) {
    auto now = codex_identity(slot.credentials);
    if (!now || now->account_key == slot.account_key) continue;
    auto dir = slot_dir(data_dir, HarnessKind::Codex);
    if (!dir) return fail(std::move(dir.error()));
    const auto new_id = slot_id(HarnessKind::Codex, now->account_key);
    std::error_code ec;
    if (!std::filesystem::exists(*dir / (new_id + ".json"), ec)) {
      Slot moved = slot;
      moved.id = new_id;
      moved.account_key = now->account_key;
      moved.created_at = slot.created_at.value_or(slot.saved_at);
      if (auto saved = save_slot(data_dir, std::move(moved)); !saved) return saved;
    }
    std::filesystem::remove(*dir / (slot.id + ".json"), ec);
    if (ec) return fail(Error::io(ec));
  }
  return {};
}

std::string hermes_plan(std::string_view provider, const std::optional<json::Value>& claims) {
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"nous", "Nous Portal"}, {"copilot", "GitHub Copilot"}, {"anthropic", "Claude"}, {"xai-oauth", "xAI"},
      {"openrouter", "OpenRouter"}};
  for (const auto& [name, label] : known)
    if (provider == name) return std::string(label);
  if (provider == "openai-codex") {
    const auto* auth = claims ? claims->find(std::string(openai_claims_base) + "/auth") : nullptr;
    return chatgpt_plan(json::nonempty_string_member_copy(auth, "chatgpt_plan_type")).value_or("ChatGPT");
  }
  return title_case_words(provider);
}

std::int64_t hermes_priority(const json::Value& credential) {
  const auto* p = credential.find("priority");
  if (p && p->kind() == json::Kind::Int) return p->as_int();
  if (p && p->kind() == json::Kind::UInt && p->as_uint() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(p->as_uint());
  return std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::vector<Slot> hermes_pool_logins(const std::filesystem::path& hermes_home, std::set<std::string>& live) {
  live.clear();
  std::vector<Slot> out;
  auto auth = read_json_object(hermes_home / "auth.json");
  const auto* pool = auth ? auth->find("credential_pool") : nullptr;
  if (!pool || !pool->is_object()) return out;
  const auto active = json::nonempty_string_member_copy(&*auth, "active_provider");
  std::vector<const json::Member*> providers;
  for (const auto& m : pool->as_object().entries) providers.push_back(&m);
  std::ranges::stable_sort(providers, [&](const json::Member* a, const json::Member* b) {
    const bool a_active = active && a->key == *active, b_active = active && b->key == *active;
    if (a_active != b_active) return a_active;
    return a->key < b->key;
  });
  for (const auto* provider : providers) {
    if (!provider->value.is_array()) continue;
    std::vector<const json::Value*> credentials;
    for (const auto& c : provider->value.as_array())
      if (c.is_object() && json::nonempty_string_member_copy(&c, "id")) credentials.push_back(&c);
    std::ranges::stable_sort(credentials, {}, [](const json::Value* c) { return hermes_priority(*c); });
    int n = 0;
    for (const auto* credential : credentials) {
      ++n;
      const auto& name = provider->key;
      std::string key = name + ":" + *json::nonempty_string_member_copy(credential, "id");
      if (n == 1 && active && name == *active) live.insert(key);
      std::optional<json::Value> claims;
      if (auto token = json::nonempty_string_member_copy(credential, "access_token"))
        if (auto c = jwt_claims(*token); c && c->is_object()) claims = std::move(*c);
      const auto* profile_claim = claims ? claims->find(std::string(openai_claims_base) + "/profile") : nullptr;
      auto email = json::nonempty_string_member_copy(credential, "label")
                       .or_else([&] { return json::nonempty_string_member_copy(profile_claim, "email"); })
                       .or_else([&] { return claims ? json::nonempty_string_member_copy(&*claims, "email") : std::nullopt; })
                       .value_or(name + " #" + std::to_string(n));
      const auto* kind = credential->find("auth_type");
      const bool api_key = kind && kind->is_string() && kind->as_string() == "api_key";
      auto plan = hermes_plan(name, claims);
      out.push_back(Slot{.id = slot_id(HarnessKind::Hermes, key),
                         .harness = HarnessKind::Hermes,
                         .account_key = key,
                         .profile = {.email = std::move(email),
                                     .display_name = std::nullopt,
                                     .organization = std::nullopt,
                                     .plan = plan.empty() ? std::nullopt : std::optional(plan),
                                     .auth_kind = api_key ? AuthKind::ApiKey : AuthKind::OAuth},
                         .credentials = *credential,
                         .claude_config = std::nullopt,
                         .saved_at = 0,
                         .created_at = std::nullopt,
                         .store_key = name});
    }
  }
  return out;
}

namespace {

bool is_live(const GatheredLogins& gathered, const Slot& slot) {
  const auto keys = gathered.live_keys.find(slot.harness);
  return keys != gathered.live_keys.end() && keys->second.contains(slot.account_key);
}

api::AgentAccount saved_entry(const Slot& slot, const GatheredLogins& gathered, const UsageEntries& usage,
                              std::int64_t now) {
  const bool hermes = slot.harness == HarnessKind::Hermes;
  api::AgentAccount account{
      .id = slot.id,
      .harness = slot.harness,
      .email = slot.profile.email,
      .plan_label = slot.profile.plan,
      .active = is_live(gathered, slot),
      .usage_windows = {},
      .usage_fetched_at = std::nullopt,
      .usage_error = std::nullopt,
      .display_name = slot.profile.display_name,
      .organization = slot.profile.organization,
      .auth_kind = slot.profile.auth_kind,
      .switchable = !hermes,
      .saved_at = hermes ? std::nullopt : std::optional(slot.saved_at),
      .provider = keeps_provider(slot.harness) ? slot.store_key : std::nullopt,
  };
  auto it = usage.find(usage_cache_key(slot.harness, slot.account_key));
  if (it == usage.end()) return account;
  const auto& entry = it->second;
  if (entry.usage) {
    account.usage_windows = entry.usage->windows;
    if (entry.usage->plan_label) account.plan_label = entry.usage->plan_label;
  }
  account.usage_fetched_at = entry.fetched_at;
  account.usage_error = usage_error_text(slot.harness, slot.store_key, account.active, entry, now);
  return account;
}

api::AgentAccount live_only_entry(HarnessKind harness, const CapturedLogin& login) {
  return api::AgentAccount{
      .id = slot_id(harness, login.account_key),
      .harness = harness,
      .email = login.profile.email,
      .plan_label = login.profile.plan,
      .active = true,
      .usage_windows = {},
      .usage_fetched_at = std::nullopt,
      .usage_error = std::nullopt,
      .display_name = login.profile.display_name,
      .organization = login.profile.organization,
      .auth_kind = login.profile.auth_kind,
      .switchable = false,
      .saved_at = std::nullopt,
      .provider = keeps_provider(harness) ? login.store_key : std::nullopt,
  };
}

}  // namespace

std::vector<std::pair<const Slot*, bool>> saved_logins_of(const GatheredLogins& gathered) {
  std::vector<std::pair<const Slot*, bool>> out;
  for (const auto& [harness, slots] : gathered.saved)
    for (const auto& slot : slots) out.emplace_back(&slot, is_live(gathered, slot));
  return out;
}

api::AgentAccountsSnapshot assemble_account_list(const GatheredLogins& gathered, const UsageEntries& usage,
                                                 std::int64_t now) {
  api::AgentAccountsSnapshot out;
  for (const auto& [harness, slots] : gathered.saved) {
    std::set<std::string_view> saved_keys;
    for (const auto& slot : slots) {
      out.accounts.push_back(saved_entry(slot, gathered, usage, now));
      saved_keys.insert(slot.account_key);
    }
    for (const auto& [h, login] : gathered.live_only)
      if (h == harness && !saved_keys.contains(login.account_key)) out.accounts.push_back(live_only_entry(h, login));
  }
  if (gathered.antigravity_method) out.accounts.push_back(antigravity_entry(*gathered.antigravity_method));
  out.warnings = gathered.warnings;
  return out;
}

Result<api::AgentAccountsSnapshot> AgentAccounts::build_list(const std::vector<ProviderLiveLogin>& provider_logins) {
  auto gathered = gather_logins(provider_logins);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  return assemble_account_list(*gathered, {}, now_ms());
}

Result<GatheredLogins> AgentAccounts::gather_logins(const std::vector<ProviderLiveLogin>& provider_logins) {
  const auto& at = options_.locations;
  const auto& data = at.data_dir;
  GatheredLogins state;

  // Claude Code: the account file names the account, the credentials file
  // (through the short cache) carries its tokens.
  if (auto file = read_json_object(at.claude_account_file)) {
    const auto* account = file->find("oauthAccount");
    if (auto email = account && account->is_object() ? json::nonempty_string_member_copy(account, "emailAddress") : std::nullopt) {
      CapturedLogin login;
      login.account_key = json::nonempty_string_member_copy(account, "accountUuid").value_or(*email);
      login.credentials = cached_claude_credentials(login.account_key);
      json::Object config;
      config.set("oauthAccount", *account);
      if (const auto* user = file->find("userID"); user && user->is_string()) config.set("userID", *user);
      login.claude_config = json::Value(std::move(config));
      login.profile = {.email = *email,
                       .display_name = json::nonempty_string_member_copy(account, "displayName"),
                       .organization = json::nonempty_string_member_copy(account, "organizationName"),
                       .plan = claude_plan_label(json::nonempty_string_member_copy(account, "organizationType"),
                                                 json::nonempty_string_member_copy(account, "organizationRateLimitTier")),
                       .auth_kind = AuthKind::OAuth};
      state.live_keys[HarnessKind::ClaudeCode].insert(login.account_key);
      if (!login.credentials) {
        state.live_only.emplace_back(HarnessKind::ClaudeCode, std::move(login));
      } else if (auto saved = save_captured_login(data, HarnessKind::ClaudeCode, login, now_ms()); !saved) {
        return fail(std::move(saved.error()));
      }
    }
  }

  if (auto moved = codex_rekey(data); !moved) return fail(std::move(moved.error()));

  if (auto auth = read_json_object(at.codex_home / "auth.json")) {
    if (auto login = codex_identity(*auth)) {
      state.live_keys[HarnessKind::Codex].insert(login->account_key);
      if (auto saved = save_captured_login(data, HarnessKind::Codex, *login, now_ms()); !saved)
        return fail(std::move(saved.error()));
    }
  }

  if (auto auth = read_json_object(at.cursor_auth_file)) {
    const auto now = now_ms();
    if (auto login = cursor_identity(*auth, now)) {
      state.live_keys[HarnessKind::Cursor].insert(login->account_key);
      if (auto saved = save_captured_login(data, HarnessKind::Cursor, *login, now); !saved)
        return fail(std::move(saved.error()));
      if (!cursor_key_usable(*auth, now))
        state.warnings.push_back({.harness = HarnessKind::Cursor,
                                  .message = "The connected Cursor login's API key has expired — connect again."});
    }
  }

  if (auto auth = read_json_object(at.grok_home / "auth.json")) {
    if (auto login = grok_identity(*auth)) {
      state.live_keys[HarnessKind::Grok].insert(login->account_key);
      if (auto saved = save_captured_login(data, HarnessKind::Grok, *login, now_ms()); !saved)
        return fail(std::move(saved.error()));
    }
  }

  if (auto credentials = read_devin_credentials(at)) {
    if (auto login = devin_identity(*credentials)) {
      state.live_keys[HarnessKind::Devin].insert(login->account_key);
      if (auto saved = save_captured_login(data, HarnessKind::Devin, *login, now_ms()); !saved)
        return fail(std::move(saved.error()));
    }
  }

  // OpenCode's, then Pi's provider logins: an identified one is captured,
  // one its provider could not name is listed live only.
  for (const auto& live : provider_logins) {
    if (live.login) {
      state.live_keys[live.harness].insert(live.login->account_key);
      if (auto saved = save_captured_login(data, live.harness, *live.login, now_ms()); !saved)
        return fail(std::move(saved.error()));
      continue;
    }
    CapturedLogin placeholder = unidentified_provider_login(live.provider, live.provider_class);
    state.live_keys[live.harness].insert(placeholder.account_key);
    state.live_only.emplace_back(live.harness, std::move(placeholder));
  }

  if (auto content = options_.env.text("OPENCODE_AUTH_CONTENT"); content && !content->empty())
    state.warnings.push_back({.harness = HarnessKind::Opencode,
                              .message = "OPENCODE_AUTH_CONTENT is set, so OpenCode reads its logins from that "
                                         "variable — switching accounts here won't change what it uses."});

  for (auto harness : listed_harnesses) state.saved.emplace_back(harness, list_slots(data, harness));
  state.saved.emplace_back(HarnessKind::Hermes, hermes_pool_logins(at.hermes_home, state.live_keys[HarnessKind::Hermes]));
  // Antigravity's own sign-in, as its token files show it.
  if (at.antigravity_home) state.antigravity_method = antigravity_login_method(*at.antigravity_home);
  return state;
}

}  // namespace tessarin::engine::agent_accounts
