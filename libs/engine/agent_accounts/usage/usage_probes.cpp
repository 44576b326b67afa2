#include "engine/agent_accounts/usage/usage_probes.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes/sha256.hpp"
#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "engine/agent_accounts/provider_endpoints.hpp"
#include "engine/agent_accounts/provider_identities.hpp"
#include "engine/agent_accounts/usage/grok_refresh.hpp"
#include "engine/agent_accounts/usage/probe_request.hpp"
#include "engine/agent_accounts/usage/provider_readers.hpp"
#include "proto/usage_windows.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";
constexpr std::int64_t fresh_ms = 30'000;

std::vector<api::AgentUsageWindow> api_windows(const std::vector<proto::AgentUsageWindow>& windows) {
  std::vector<api::AgentUsageWindow> out;
  for (const auto& w : windows)
    out.push_back({.label = w.label,
                   .used_fraction = w.used_fraction,
                   .resets_at = w.resets_at ? std::optional(format_rfc3339(w.resets_at->at)) : std::nullopt});
  return out;
}

UsageOutcome missing() { return std::unexpected(ProbeError(probe::NoCredentials{probe::NoCredentialsReason::Missing})); }
UsageOutcome no_credentials(probe::NoCredentialsReason why) {
  return std::unexpected(ProbeError(probe::NoCredentials{why}));
}

std::int64_t lifetime_ms(const json::Value* expires_in) {
  if (expires_in && expires_in->kind() == json::Kind::Int) return expires_in->as_int() * 1000;
  if (expires_in && expires_in->kind() == json::Kind::UInt &&
      expires_in->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000))
    return static_cast<std::int64_t>(expires_in->as_uint()) * 1000;
  return 3'600'000;
}

// Every probe at once on this task's executor; the outcomes in queue order.
rt::Awaitable<std::vector<UsageOutcome>> all_probes(std::vector<rt::Awaitable<UsageOutcome>> probes) {
  std::vector<UsageOutcome> out;
  if (probes.empty()) co_return out;
  auto ex = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(ex, std::move(probes.front()), boost::asio::deferred));
  std::vector<Op> ops;
  for (auto& p : probes) ops.push_back(boost::asio::co_spawn(ex, std::move(p), boost::asio::deferred));
  auto [order, errors, values] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    out.push_back(std::move(values[i]));
  }
  co_return out;
}

bool is_unauthorized(const UsageOutcome& outcome) {
  return !outcome && std::holds_alternative<probe::Unauthorized>(outcome.error());
}

// Whether the saved login is in fact Claude Code's live one: the account
// file names it, or the live refresh token is the slot's.
bool claude_slot_is_live(AgentAccounts& accounts, const Slot& slot) {
  std::optional<std::string> live_key;
  if (auto file = read_json_object(accounts.locations().claude_account_file)) {
    const auto* account = file->find("oauthAccount");
    if (account && account->is_object()) {
      live_key = json::string_member_copy(account, "accountUuid");
      if (!live_key) live_key = json::string_member_copy(account, "emailAddress");
      if (live_key == slot.account_key) return true;
    }
  }
  auto live = accounts.cached_claude_credentials(live_key);
  const auto* live_oauth = live ? live->find("claudeAiOauth") : nullptr;
  const auto live_refresh = json::string_member_copy(live_oauth, "refreshToken");
  const auto saved_refresh = json::string_member_copy(slot.credentials.find("claudeAiOauth"), "refreshToken");
  return live_refresh && saved_refresh && *live_refresh == *saved_refresh;
}

UsageOutcome untrusted() { return std::unexpected(ProbeError(probe::UntrustedEndpoint{})); }

// The address a login's token may go to, as text without a trailing "/".
std::optional<std::string> trusted_base(const std::string& address, std::span<const std::string_view> domains,
                                        AgentAccounts& accounts) {
  auto url = trusted_endpoint(address, domains, accounts.endpoints().allow_loopback_http);
  if (!url) return std::nullopt;
  std::string base(url->buffer());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Drops a slot's claim in the refreshing set however the probe ends.
struct RefreshClaim {
  UsageState& state;
  std::string id;
  ~RefreshClaim() {
    std::lock_guard lock(state.refreshing_mutex);
    state.refreshing.erase(id);
  }
};

// The profile Devin reports, saved into the slot when it differs.
void write_back_devin_profile(AgentAccounts& accounts, const Slot& slot, const DevinUsage& reported) {
  SlotProfile profile = slot.profile;
  if (reported.email) profile.email = *reported.email;
  if (reported.display_name) profile.display_name = reported.display_name;
  if (reported.snapshot.plan_label) profile.plan = reported.snapshot.plan_label;
  if (profile.email == slot.profile.email && profile.display_name == slot.profile.display_name &&
      profile.plan == slot.profile.plan)
    return;
  Slot updated = slot;
  updated.profile = std::move(profile);
  updated.saved_at = now_ms();
  if (auto saved = save_slot(accounts.locations().data_dir, std::move(updated)); !saved)
    LOG_WARN(log_target, "devin identity write-back failed", {"slot", slot.id}, {"error", saved.error().message()});
}

}  // namespace

std::optional<std::string> chatgpt_account_id_claim(const json::Value* claims) {
  const auto* auth = claims && claims->is_object() ? claims->find(std::string(openai_claims_base) + "/auth") : nullptr;
  return json::string_member_copy(auth && auth->is_object() ? auth : nullptr, "chatgpt_account_id");
}

std::string credentials_fingerprint(const json::Value& credentials) {
  return bytes::sha256_hex(json::write(credentials)).substr(0, 16);
}

rt::Awaitable<UsageOutcome> probe_claude_usage(AgentAccounts& accounts, std::string access_token) {
  http::Request request;
  request.url = accounts.endpoints().claude_usage_url;
  request.bearer = std::move(access_token);
  request.headers = {"anthropic-beta: oauth-2025-04-20", "Content-Type: application/json"};
  auto answer = co_await send_probe_request(accounts.http(), std::move(request), "claude-code", "usage");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto windows = proto::usage::claude_windows(*answer);
  if (!windows) co_return std::unexpected(shape_error("claude-code", *answer));
  co_return UsageSnapshot{.windows = api_windows(*windows), .plan_label = std::nullopt};
}

rt::Awaitable<UsageOutcome> probe_chatgpt_usage(AgentAccounts& accounts, std::string label, std::string access_token,
                                                std::string account_id) {
  http::Request request;
  request.url = accounts.endpoints().chatgpt_usage_url;
  request.bearer = std::move(access_token);
  request.headers = {"chatgpt-account-id: " + account_id};
  auto answer = co_await send_probe_request(accounts.http(), std::move(request), label, "usage");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto usage = proto::usage::codex_windows(*answer);
  if (!usage) co_return std::unexpected(shape_error(label, *answer));
  co_return UsageSnapshot{.windows = api_windows(usage->windows), .plan_label = usage->plan_label};
}

rt::Awaitable<std::expected<std::optional<std::string>, ProbeError>> refresh_claude_slot(AgentAccounts& accounts,
                                                                                         const Slot& slot) {
  auto& state = accounts.usage_state();
  {
    std::lock_guard lock(state.refreshing_mutex);
    if (!state.refreshing.insert(slot.id).second) co_return std::optional<std::string>{};
  }
  struct Release {
    UsageState& state;
    std::string id;
    ~Release() {
      std::lock_guard lock(state.refreshing_mutex);
      state.refreshing.erase(id);
    }
  } release{state, slot.id};

  const auto* old_oauth = slot.credentials.find("claudeAiOauth");
  const auto refresh_token = old_oauth && old_oauth->is_object() ? json::string_member_copy(old_oauth, "refreshToken") : std::nullopt;
  if (!refresh_token) co_return std::unexpected(ProbeError(probe::NoCredentials{probe::NoCredentialsReason::Missing}));
  json::Object body;
  body.set("grant_type", "refresh_token");
  body.set("refresh_token", *refresh_token);
  body.set("client_id", accounts.endpoints().claude_client_id);
  http::Request request;
  request.method = "POST";
  request.url = accounts.endpoints().claude_token_url;
  request.headers = {"Content-Type: application/json"};
  request.body = json::write(json::Value(std::move(body)));
  auto answer = co_await send_probe_request(accounts.http(), std::move(request), "claude-code", "refresh");
  if (!answer) {
    if (const auto* http_error = std::get_if<probe::Http>(&answer.error()); http_error && http_error->status == 400)
      co_return std::unexpected(ProbeError(probe::Unauthorized{400}));
    co_return std::unexpected(std::move(answer.error()));
  }
  const auto access = json::string_member_copy(&*answer, "access_token");
  if (!access) co_return std::unexpected(shape_error("claude-code", *answer));
  const std::int64_t now = now_ms();
  json::Object oauth = old_oauth->as_object();
  oauth.set("accessToken", *access);
  const auto new_refresh = json::string_member_copy(&*answer, "refresh_token");
  oauth.set("refreshToken", new_refresh.value_or(*refresh_token));
  oauth.set("expiresAt", static_cast<long long>(now + lifetime_ms(answer->find("expires_in"))));
  const auto* refresh_life = answer->find("refresh_token_expires_in");
  const bool refresh_life_ok =
      refresh_life && ((refresh_life->kind() == json::Kind::UInt && refresh_life->as_uint() > 0 &&
                        refresh_life->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) ||
                       (refresh_life->kind() == json::Kind::Int && refresh_life->as_int() > 0));
  if (refresh_life_ok) {
    const auto secs = refresh_life->kind() == json::Kind::UInt ? static_cast<std::int64_t>(refresh_life->as_uint())
                                                               : refresh_life->as_int();
    oauth.set("refreshTokenExpiresAt", static_cast<long long>(now + secs * 1000));
  } else if (new_refresh) {
    std::erase_if(oauth.entries, [](const json::Member& m) { return m.key == "refreshTokenExpiresAt"; });
  }
  Slot updated = slot;
  if (!updated.credentials.is_object()) updated.credentials = json::Object{};
  updated.credentials.as_object().set("claudeAiOauth", std::move(oauth));
  updated.saved_at = now;
  auto written = co_await rt::run_blocking(
      [&]() { return save_slot(accounts.locations().data_dir, updated); });
  if (!written)
    LOG_WARN(log_target, "refreshed slot write failed", {"slot", slot.id}, {"error", written.error().message()});
  co_return std::optional<std::string>(*access);
}

rt::Awaitable<UsageOutcome> probe_usage(AgentAccounts& accounts, const UsageTarget& target) {
  const auto& slot = target.slot;
  const auto& c = slot.credentials;
  using H = HarnessKind;
  switch (slot.harness) {
    case H::ClaudeCode: {
      const auto* oauth = c.find("claudeAiOauth");
      auto token = oauth && oauth->is_object() ? json::string_member_copy(oauth, "accessToken") : std::nullopt;
      if (!token) co_return missing();
      auto outcome = co_await probe_claude_usage(accounts, *token);
      if (!is_unauthorized(outcome) || target.active || !accounts.endpoints().refresh_saved_logins) co_return outcome;
      auto live = co_await rt::run_blocking([&]() { return claude_slot_is_live(accounts, slot); });
      if (!live || *live) co_return outcome;
      auto refreshed = co_await refresh_claude_slot(accounts, slot);
      if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
      if (!*refreshed) co_return outcome;
      co_return co_await probe_claude_usage(accounts, std::move(**refreshed));
    }
    case H::Codex: {
      const auto* tokens = c.find("tokens");
      auto access = tokens && tokens->is_object() ? json::string_member_copy(tokens, "access_token") : std::nullopt;
      if (!access)
        co_return no_credentials(json::string_member_copy(&c, "OPENAI_API_KEY") ? probe::NoCredentialsReason::ApiKey
                                                                     : probe::NoCredentialsReason::Missing);
      co_return co_await probe_chatgpt_usage(accounts, "codex", *access,
                                             json::string_member_copy(tokens, "account_id").value_or(""));
    }
    case H::Pi:
    case H::Opencode: {
      if (!slot.store_key) co_return missing();
      const auto number = provider_number(slot.harness, *slot.store_key);
      if (number == 0) {
        auto access = json::string_member_copy(&c, "access");
        if (!access) co_return missing();
        co_return co_await probe_chatgpt_usage(accounts, slot.harness == H::Pi ? "pi" : "opencode", *access,
                                               json::string_member_copy(&c, "accountId").value_or(""));
      }
      if (number == 1 && slot.harness == H::Pi) {
        auto access = json::string_member_copy(&c, "access");
        if (!access) co_return missing();
        co_return co_await probe_claude_usage(accounts, *access);
      }
      if (number == 2) {
        auto github_token = json::string_member_copy(&c, "refresh");
        if (!github_token) co_return missing();
        auto base = github_api_base(c, accounts.endpoints().github_api_url, accounts.endpoints().allow_loopback_http);
        if (!base) co_return untrusted();
        co_return co_await probe_copilot_usage(accounts, *github_token, *base);
      }
      co_return no_credentials(probe::NoCredentialsReason::Unsupported);
    }
    case H::Hermes: {
      if (!slot.store_key) co_return missing();
      if (json::string_member_copy(&c, "auth_type") == "api_key") co_return no_credentials(probe::NoCredentialsReason::ApiKey);
      auto access = json::string_member_copy(&c, "access_token");
      if (!access) co_return missing();
      if (*slot.store_key == "nous") {
        auto base = trusted_base(json::string_member_copy(&c, "portal_base_url").value_or(accounts.endpoints().nous_portal_url),
                                 nous_domains, accounts);
        if (!base) co_return untrusted();
        co_return co_await probe_nous_usage(accounts, *access, *base);
      }
      if (*slot.store_key == "openai-codex") {
        const auto claims = jwt_claims(*access);
        co_return co_await probe_chatgpt_usage(accounts, "hermes", *access,
                                               chatgpt_account_id_claim(claims ? &*claims : nullptr).value_or(""));
      }
      co_return no_credentials(probe::NoCredentialsReason::Unsupported);
    }
    case H::Cursor: {
      if (!json::string_member_copy(&c, "apiKey")) co_return missing();
      if (!cursor_key_usable(c, now_ms())) co_return no_credentials(probe::NoCredentialsReason::KeyExpired);
      auto base = trusted_base(json::string_member_copy(&c, "backendUrl").value_or(accounts.endpoints().cursor_backend_url),
                               cursor_domains, accounts);
      if (!base) co_return untrusted();
      co_return co_await probe_cursor_usage(accounts, *json::string_member_copy(&c, "apiKey"), *base);
    }
    case H::Devin: {
      auto key = json::string_member_copy(&c, "windsurf_api_key");
      if (!key) key = json::string_member_copy(&c, "devin_api_key");
      if (!key) co_return missing();
      auto base = trusted_base(json::string_member_copy(&c, "api_server_url").value_or(accounts.endpoints().devin_server_url),
                               devin_domains, accounts);
      if (!base) co_return untrusted();
      auto probed = co_await probe_devin_usage(accounts, *key, *base);
      if (!probed) co_return std::unexpected(std::move(probed.error()));
      auto write_back = [&] { write_back_devin_profile(accounts, slot, *probed); };
      auto writing = rt::run_blocking(write_back);
      (void)co_await std::move(writing);
      co_return std::move(probed->snapshot);
    }
    case H::Grok: {
      auto key = json::string_member_copy(&c, "key");
      if (!key) co_return missing();
      auto outcome = co_await probe_grok_usage(accounts, *key);
      if (!is_unauthorized(outcome) || target.active || !accounts.endpoints().refresh_saved_logins) co_return outcome;
      auto& state = accounts.usage_state();
      {
        std::lock_guard lock(state.refreshing_mutex);
        if (!state.refreshing.insert(slot.id).second) co_return outcome;
      }
      RefreshClaim claim{state, slot.id};
      auto refreshed = co_await refresh_grok_slot(accounts, slot);
      if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
      co_return co_await probe_grok_usage(accounts, std::move(*refreshed));
    }
    default:
      co_return missing();
  }
}

rt::Awaitable<std::optional<UsageEntries>> run_usage_probes(AgentAccounts& accounts, std::vector<UsageTarget> targets) {
  auto& state = accounts.usage_state();
  const std::int64_t now = now_ms();
  struct Queued {
    std::string key;
    std::string fingerprint;
    std::size_t target;
  };
  std::vector<Queued> queue;
  std::set<std::string> batch_keys;
  {
    std::lock_guard cache_lock(state.cache_mutex);
    std::lock_guard flight_lock(state.in_flight_mutex);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& slot = targets[i].slot;
      auto key = usage_cache_key(slot.harness, slot.account_key);
      auto fingerprint = credentials_fingerprint(slot.credentials);
      batch_keys.insert(key);
      if (auto it = state.cache.find(key); it != state.cache.end()) {
        const auto& e = it->second;
        bool skip = now - e.checked_at < fresh_ms;
        if (!skip && e.error && e.retry_at && *e.retry_at > now) {
          const bool credential_bound = std::holds_alternative<probe::Unauthorized>(*e.error) ||
                                        std::holds_alternative<probe::NoCredentials>(*e.error) ||
                                        std::holds_alternative<probe::UntrustedEndpoint>(*e.error);
          skip = !credential_bound || e.credentials == fingerprint;
        }
        if (skip) {
          LOG_DEBUG(log_target, "usage probe skipped (backoff or fresh)", {"provider", proto::harness_id(slot.harness)},
                    {"slot", slot.id}, {"retry_at", e.retry_at ? std::to_string(*e.retry_at) : std::string("none")});
          continue;
        }
      }
      if (!state.in_flight.insert(key).second) continue;
      queue.push_back({std::move(key), std::move(fingerprint), i});
    }
  }
  if (queue.empty()) co_return std::nullopt;
  // Keys leave the in-flight set however the batch ends, abandoned included.
  struct Release {
    UsageState& state;
    std::vector<std::string> keys;
    ~Release() {
      std::lock_guard lock(state.in_flight_mutex);
      for (const auto& k : keys) state.in_flight.erase(k);
    }
  } release{state, {}};
  for (const auto& q : queue) release.keys.push_back(q.key);

  std::vector<rt::Awaitable<UsageOutcome>> probes;
  for (const auto& q : queue) probes.push_back(probe_usage(accounts, targets[q.target]));
  auto outcomes = co_await all_probes(std::move(probes));

  const std::int64_t done = now_ms();
  UsageEntries copy;
  {
    std::lock_guard cache_lock(state.cache_mutex);
    for (std::size_t i = 0; i < queue.size(); ++i) {
      auto& entry = state.cache[queue[i].key];
      entry.checked_at = done;
      const auto& outcome = outcomes[i];
      const auto& target = targets[queue[i].target];
      if (outcome) {
        entry.usage = *outcome;
        entry.fetched_at = done;
        entry.error.reset();
        entry.retry_at.reset();
        entry.credentials.reset();
      } else {
        const auto& error = outcome.error();
        entry.error = error;
        entry.retry_at = done + 1000 * usage_backoff_secs(error);
        entry.credentials = queue[i].fingerprint;
        if (!std::holds_alternative<probe::NoCredentials>(error)) {
          std::string status = "none";
          if (const auto* u = std::get_if<probe::Unauthorized>(&error)) status = std::to_string(u->status);
          if (const auto* h = std::get_if<probe::Http>(&error)) status = std::to_string(h->status);
          if (std::holds_alternative<probe::RateLimited>(error)) status = "429";
          LOG_WARN(log_target, "agent usage unavailable", {"provider", proto::harness_id(target.slot.harness)},
                   {"slot", target.slot.id}, {"active", target.active}, {"class", probe_class_name(error)},
                   {"status", status}, {"backoff_s", usage_backoff_secs(error)});
        }
      }
    }
    std::erase_if(state.cache, [&](const auto& item) { return !batch_keys.contains(item.first); });
    copy = state.cache;
  }
  co_return copy;
}

}  // namespace tessarin::engine::agent_accounts
