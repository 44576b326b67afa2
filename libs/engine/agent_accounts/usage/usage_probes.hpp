// The usage step of a forced account list: every saved login not checked
// in the last 30 s and not backing off is probed at its provider, all at
// once, and the outcomes recorded in the usage cache and its file. A saved
// Claude Code login that is not live and answers unauthorized is refreshed
// with its refresh token and probed again.
//
// A saved Grok login refused the same way is refreshed at its issuer. A
// Devin probe writes the profile the provider reports back into its slot.
// Antigravity's logins record no usage.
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

// The ChatGPT account id in an OpenAI access token's claims.
std::optional<std::string> chatgpt_account_id_claim(const json::Value* claims);

// First 16 hex digits of SHA-256 of the compact credentials document.
std::string credentials_fingerprint(const json::Value& credentials);

rt::Awaitable<UsageOutcome> probe_claude_usage(AgentAccounts& accounts, std::string access_token);
rt::Awaitable<UsageOutcome> probe_chatgpt_usage(AgentAccounts& accounts, std::string label, std::string access_token,
                                                std::string account_id);
// The new access token; none when a refresh of the slot already runs.
rt::Awaitable<std::expected<std::optional<std::string>, ProbeError>> refresh_claude_slot(AgentAccounts& accounts,
                                                                                         const Slot& slot);
rt::Awaitable<UsageOutcome> probe_usage(AgentAccounts& accounts, const UsageTarget& target);
// The batch; the caller holds the accounts lock. The cache's file is
// written afterwards: the entries to write come back (none when nothing was
// probed), so that the caller can have them written behind its answer.
rt::Awaitable<std::optional<UsageEntries>> run_usage_probes(AgentAccounts& accounts, std::vector<UsageTarget> targets);

}  // namespace tessarin::engine::agent_accounts
