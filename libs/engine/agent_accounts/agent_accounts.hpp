// The accounts service: the live login locations, the accounts lock and
// the short cache of Claude Code's credentials, with the three operations
// the window calls: listing every agent account, making a saved login live,
// forgetting one.
//
// Shared by the RPC arms for the engine's lifetime. The accounts lock is an
// async lock held across a whole list build, activation or forgetting, so at
// most one of them works on slots and live logins at a time; Claude Code's
// refresh lock is taken after it and released before it. File work runs on
// the blocking pool. The Claude cache has its own short blocking lock, never
// held across a wait.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/accounts/agent_accounts_reply.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/http/client.hpp"
#include "engine/agent_accounts/account_list.hpp"
#include "engine/agent_accounts/live_locations.hpp"
#include "engine/agent_accounts/provider_endpoints.hpp"
#include "engine/agent_accounts/provider_identities.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "engine/agent_accounts/usage/usage_cache.hpp"
#include "engine/agent_accounts/usage/usage_cache_writer.hpp"

namespace tessarin::engine::agent_accounts {

struct AgentAccountsOptions {
  LiveLocations locations;
  // The engine's environment, for OPENCODE_AUTH_CONTENT.
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
  rt::Executor executor;
  // Asks the providers who an OpenCode or Pi login is; none: such logins
  // are listed as unidentified.
  std::shared_ptr<http::Client> http;
  ProviderEndpoints endpoints;
};

// An OpenCode or Pi provider entry found in the agent's auth file, and who
// it is when that could be told.
struct ProviderLiveLogin {
  HarnessKind harness = HarnessKind::Pi;
  std::string provider;
  int provider_class = 0;
  std::optional<CapturedLogin> login;
};

// How long a saved Claude login's token must still be good for to be made
// live without a refresh first.
inline constexpr std::int64_t claude_expiry_margin_ms = 300'000;

class AgentAccounts {
public:
  // Narrows an existing `agent-accounts` folder to 0700 and removes the
  // private sign-in homes (".login-…") that unfinished sign-ins left.
  static std::shared_ptr<AgentAccounts> open(AgentAccountsOptions options);

  explicit AgentAccounts(AgentAccountsOptions options) : options_(std::move(options)) {}
  AgentAccounts(const AgentAccounts&) = delete;
  AgentAccounts& operator=(const AgentAccounts&) = delete;

  const LiveLocations& locations() const { return options_.locations; }
  const ProviderEndpoints& endpoints() const { return options_.endpoints; }
  const env::Environment& environment() const { return options_.env; }
  // The client every provider request goes through.
  http::Client& http() const { return *options_.http; }
  const rt::Clock& clock() const { return options_.clock; }
  UsageState& usage_state() { return *usage_; }

  // ListAgentAccounts. Captures every live login that carries credentials
  // into its saved login and moves re-keyed Codex logins before it lists.
  // A forced list answers before `usage-cache.json` is written.
  rt::Awaitable<Result<api::AgentAccountsSnapshot>> list(bool force_usage);
  // Waits until `usage-cache.json` holds the usage of the last forced list
  // (the service's stop).
  rt::Awaitable<void> flush_usage_cache() { return usage_writer_.flush(); }
  // ActivateAgentAccount: the saved login becomes the agent's live login.
  rt::Awaitable<Result<api::AgentAccountsSnapshot>> activate(HarnessKind harness, std::string account_id);
  // ForgetAgentAccount: the saved login is deleted, after signing the agent
  // out of it when it is the live login.
  rt::Awaitable<Result<api::AgentAccountsSnapshot>> forget(HarnessKind harness, std::string account_id);

  // A finished sign-in: saved as its account's slot, then made the agent's
  // live login when that takes nothing away (no live login, or the same
  // account). Takes the accounts lock.
  rt::Awaitable<Result<void>> store_finished_login(HarnessKind harness, CapturedLogin login);
  // A slot a sign-in has just made: written as it is, then adopted like a
  // finished login. Takes the accounts lock.
  rt::Awaitable<Result<void>> save_signed_in_slot(Slot slot);
  // The second half of that, for callers that hold the accounts lock.
  rt::Awaitable<Result<void>> adopt_live_login(const Slot& slot);

  // Claude Code's live credentials for the live account `key`, read from the
  // file at most once per 10 seconds for the same key.
  std::optional<json::Value> cached_claude_credentials(const std::optional<std::string>& key);
  void clear_claude_cache();

  // One build of the account list from the provider logins looked up
  // before it, without usage; the caller holds the accounts lock. Blocking.
  Result<api::AgentAccountsSnapshot> build_list(const std::vector<ProviderLiveLogin>& provider_logins = {});
  // The first half of a build: live logins captured and re-keyed, saved
  // logins read. Blocking.
  Result<GatheredLogins> gather_logins(const std::vector<ProviderLiveLogin>& provider_logins);
  // Who a provider entry of OpenCode or Pi belongs to, asked at its
  // provider when its token does not tell (a finished sign-in's entry).
  rt::Awaitable<std::optional<CapturedLogin>> identify_provider_entry(HarnessKind harness, std::string provider,
                                                                      json::Value entry);
  // OpenCode's, then Pi's OAuth provider entries, in their table order,
  // each with the identity its provider gives.
  rt::Awaitable<std::vector<ProviderLiveLogin>> look_up_provider_logins();
  // The account key of Pi's or OpenCode's live login of `provider`, as
  // its provider names it; nothing without one or when it cannot be told.
  rt::Awaitable<std::optional<std::string>> provider_live_key(HarnessKind harness, std::string provider);

private:
  rt::Awaitable<Result<api::AgentAccountsSnapshot>> build_list_off_thread();
  // The saved Claude login to make live: as listed, or with its tokens
  // refreshed first when they end within the margin and it is not live;
  // an error when the provider refuses the refresh.
  rt::Awaitable<Result<Slot>> claude_login_to_switch_to(Slot slot);
  // The list from what was gathered, with the usage known now.
  api::AgentAccountsSnapshot assemble_with_usage(const GatheredLogins& gathered);

  AgentAccountsOptions options_;
  rt::AsyncMutex accounts_lock_;
  struct ClaudeCache {
    std::optional<std::string> key;
    std::optional<json::Value> document;
    rt::Instant read_at{};
    bool filled = false;
  };
  std::mutex claude_cache_mutex_;
  ClaudeCache claude_cache_;
  IdentityLookups identity_lookups_;
  std::shared_ptr<UsageState> usage_ = std::make_shared<UsageState>();
  UsageCacheWriter usage_writer_{options_.locations.data_dir};
};

}  // namespace tessarin::engine::agent_accounts
