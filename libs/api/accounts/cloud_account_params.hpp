// The params of the agent-account methods aimed at the Cloud account, read
// before the call goes to the edge so that only a well-formed request (and
// none of the call's routing keys) leaves this engine: ListAgentAccounts
// {forceUsage}, PollAgentLogin and CancelAgentLogin {loginId},
// StartAgentLogin {harness} (no provider or requester: the Cloud signs its
// own agents in), ActivateAgentAccount and ForgetAgentAccount {harness,
// accountId}, CompleteAgentLogin {loginId, code}.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api::cloud_accounts {

struct ListParams {
  std::optional<bool> force_usage;
};
TESSARIN_JSON_RECORD(ListParams, "ListParams", (force_usage, "forceUsage", default_absent));

struct LoginParams {
  std::string login_id;
};
TESSARIN_JSON_RECORD(LoginParams, "LoginParams", (login_id, "loginId", required));

struct StartParams {
  proto::HarnessKind harness = proto::HarnessKind::Mock;
};
TESSARIN_JSON_RECORD(StartParams, "StartParams", (harness, "harness", required));

struct AccountParams {
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  std::string account_id;
};
TESSARIN_JSON_RECORD(AccountParams, "AccountParams", (harness, "harness", required),
                     (account_id, "accountId", required));

struct CompleteParams {
  std::string login_id;
  std::string code;  // a secret, passed through
};
TESSARIN_JSON_RECORD(CompleteParams, "CompleteParams", (login_id, "loginId", required), (code, "code", required));

}  // namespace tessarin::api::cloud_accounts
