// The params of the agent sign-in methods: StartAgentLogin {harness,
// provider, requesterDeviceId}, PollAgentLogin and CancelAgentLogin
// {loginId}, CompleteAgentLogin {loginId, code}, RelayAgentLoginCallback
// {loginId, requesterDeviceId, path}.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

struct StartAgentLoginParams {
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  std::optional<std::string> provider;
  std::optional<std::string> requester_device_id;
  friend bool operator==(const StartAgentLoginParams&, const StartAgentLoginParams&) = default;
};
TESSARIN_JSON_RECORD(StartAgentLoginParams, "StartAgentLoginParams", (harness, "harness", required),
                     (provider, "provider", default_absent), (requester_device_id, "requesterDeviceId", default_absent));

struct LoginIdParams {
  std::string login_id;
  friend bool operator==(const LoginIdParams&, const LoginIdParams&) = default;
};
TESSARIN_JSON_RECORD(LoginIdParams, "LoginIdParams", (login_id, "loginId", required));

struct CompleteAgentLoginParams {
  std::string login_id;
  std::string code;
  friend bool operator==(const CompleteAgentLoginParams&, const CompleteAgentLoginParams&) = default;
};
TESSARIN_JSON_RECORD(CompleteAgentLoginParams, "CompleteAgentLoginParams", (login_id, "loginId", required),
                     (code, "code", required));

struct AgentLoginCallbackParams {
  std::string login_id;
  std::string requester_device_id;
  std::string path;
  friend bool operator==(const AgentLoginCallbackParams&, const AgentLoginCallbackParams&) = default;
};
TESSARIN_JSON_RECORD(AgentLoginCallbackParams, "AgentLoginCallbackParams", (login_id, "loginId", required),
                     (requester_device_id, "requesterDeviceId", required), (path, "path", required));

}  // namespace tessarin::api
