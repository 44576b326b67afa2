// The params of the agent-account methods: ListAgentAccounts
// {forceUsage}, and ActivateAgentAccount / ForgetAgentAccount
// {harness, accountId}.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

struct ListAgentAccountsParams {
  // Absent, null and false all mean false.
  std::optional<bool> force_usage;
  friend bool operator==(const ListAgentAccountsParams&, const ListAgentAccountsParams&) = default;
};
TESSARIN_JSON_RECORD(ListAgentAccountsParams, "ListAgentAccountsParams", (force_usage, "forceUsage", default_absent));

struct AgentAccountParams {
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  std::string account_id;
  friend bool operator==(const AgentAccountParams&, const AgentAccountParams&) = default;
};
TESSARIN_JSON_RECORD(AgentAccountParams, "AgentAccountParams", (harness, "harness", required),
                     (account_id, "accountId", required));

}  // namespace tessarin::api
