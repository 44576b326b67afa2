// The reply of ListAgentAccounts, ActivateAgentAccount and
// ForgetAgentAccount: every agent account the engine knows, with warnings
// about the agents' setups. A missing e-mail or plan is written as null;
// the other optional members are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

enum class AgentAuthKind { OAuth, ApiKey };
TESSARIN_JSON_ENUM(AgentAuthKind, (OAuth, "oauth"), (ApiKey, "api-key"));

struct AgentUsageWindow {
  std::string label;
  float used_fraction = 0;
  std::optional<std::string> resets_at;
  friend bool operator==(const AgentUsageWindow&, const AgentUsageWindow&) = default;
};
TESSARIN_JSON_RECORD(AgentUsageWindow, "AgentUsageWindow", (label, "label", required),
                     (used_fraction, "usedFraction", required), (resets_at, "resetsAt", optional, write_null));

struct AgentAccount {
  std::string id;
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  std::optional<std::string> email;
  std::optional<std::string> plan_label;
  bool active = false;
  std::vector<AgentUsageWindow> usage_windows;
  std::optional<std::int64_t> usage_fetched_at;
  std::optional<std::string> usage_error;
  std::optional<std::string> display_name;
  std::optional<std::string> organization;
  std::optional<AgentAuthKind> auth_kind;
  bool switchable = false;
  std::optional<std::int64_t> saved_at;
  std::optional<std::string> provider;
  friend bool operator==(const AgentAccount&, const AgentAccount&) = default;
};
TESSARIN_JSON_RECORD(AgentAccount, "AgentAccount", (id, "id", required), (harness, "harness", required),
                     (email, "email", optional, write_null), (plan_label, "planLabel", optional, write_null),
                     (active, "active", required), (usage_windows, "usageWindows", required),
                     (usage_fetched_at, "usageFetchedAt", optional), (usage_error, "usageError", optional),
                     (display_name, "displayName", optional), (organization, "organization", optional),
                     (auth_kind, "authKind", optional), (switchable, "switchable", required),
                     (saved_at, "savedAt", optional), (provider, "provider", optional));

struct AgentAccountWarning {
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  std::string message;
  friend bool operator==(const AgentAccountWarning&, const AgentAccountWarning&) = default;
};
TESSARIN_JSON_RECORD(AgentAccountWarning, "AgentAccountWarning", (harness, "harness", required),
                     (message, "message", required));

struct AgentAccountsSnapshot {
  std::vector<AgentAccount> accounts;
  std::vector<AgentAccountWarning> warnings;
  friend bool operator==(const AgentAccountsSnapshot&, const AgentAccountsSnapshot&) = default;
};
TESSARIN_JSON_RECORD(AgentAccountsSnapshot, "AgentAccountsSnapshot", (accounts, "accounts", required),
                     (warnings, "warnings", required));

}  // namespace tessarin::api
