// The usage step of a forced account list: every saved login not checked
// in the last 30 s and not backing off is probed at its provider, all at
// once, and the outcomes recorded in the usage cache and its file. A saved
// Claude Code login that is not live and answers unauthorized is refreshed
// with its refresh token and probed again.
//
// Claude Code's and ChatGPT's (Codex, and Pi's and OpenCode's ChatGPT
// logins) usage are read; the other providers' logins record no usage.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "engine/agent_accounts/usage/usage_cache.hpp"

namespace tessarin::engine::agent_accounts {

class AgentAccounts;

struct UsageTarget {
  Slot slot;
  bool active = false;
};

using UsageOutcome = std::expected<UsageSnapshot, ProbeError>;

// First 16 hex digits of SHA-256 of the compact credentials document.
std::string credentials_fingerprint(const json::Value& credentials);

rt::Awaitable<UsageOutcome> probe_claude_usage(AgentAccounts& accounts, std::string access_token);
rt::Awaitable<UsageOutcome> probe_chatgpt_usage(AgentAccounts& accounts, std::string label, std::string access_token,
                                                std::string account_id);
// The new access token; none when a refresh of the slot already runs.
rt::Awaitable<std::expected<std::optional<std::string>, ProbeError>> refresh_claude_slot(AgentAccounts& accounts,
                                                                                         const Slot& slot);
rt::Awaitable<UsageOutcome> probe_usage(AgentAccounts& accounts, const UsageTarget& target);
// The batch; the caller holds the accounts lock.
rt::Awaitable<void> run_usage_probes(AgentAccounts& accounts, std::vector<UsageTarget> targets);

}  // namespace tessarin::engine::agent_accounts
