// The usage readers of Grok, Cursor, Devin, Nous (Hermes) and GitHub
// Copilot (Pi and OpenCode): each provider's request, and its answer read
// into usage windows and a plan label. The `*_usage_from` functions are the
// pure readings of an answer (none: not the shape the reader needs, which
// the probe turns into `schema`).
//
// The base addresses a reader gets have already passed `trusted_endpoint`;
// the key is sent to no other address.
#pragma once

#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/usage/usage_probes.hpp"

namespace tessarin::engine::agent_accounts {

class AgentAccounts;

// What Devin's status answer reports beside the usage, for the slot's
// profile.
struct DevinUsage {
  UsageSnapshot snapshot;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
};
using DevinOutcome = std::expected<DevinUsage, ProbeError>;

std::optional<UsageSnapshot> grok_usage_from(const json::Value& answer);
std::optional<UsageSnapshot> cursor_usage_from(const json::Value& answer);
std::optional<DevinUsage> devin_usage_from(const json::Value& answer);
std::optional<UsageSnapshot> nous_usage_from(const json::Value& answer);
std::optional<UsageSnapshot> copilot_usage_from(const json::Value& answer);

rt::Awaitable<UsageOutcome> probe_grok_usage(AgentAccounts& accounts, std::string access_token);
rt::Awaitable<UsageOutcome> probe_cursor_usage(AgentAccounts& accounts, std::string api_key, std::string base);
rt::Awaitable<DevinOutcome> probe_devin_usage(AgentAccounts& accounts, std::string api_key, std::string base);
rt::Awaitable<UsageOutcome> probe_nous_usage(AgentAccounts& accounts, std::string access_token, std::string base);
rt::Awaitable<UsageOutcome> probe_copilot_usage(AgentAccounts& accounts, std::string github_token, std::string base);

}  // namespace tessarin::engine::agent_accounts
