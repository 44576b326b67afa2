// The requests that start, steer and interrupt Codex turns: `turn/start`
// parameters from the session's settings, the two slash commands the
// adapter maps ("/review", "/compact"), the turn input items, and the
// settings compared when a parked runtime meets a new request.
//
// Builders are pure; `start_turn` awaits one request on the session task;
// `spawn_interrupt` starts a detached task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/session.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::codex {

// The effort word the app server receives for a reasoning level.
std::optional<std::string_view> effort_name(std::optional<ReasoningLevel> level);
// The model option "serviceTier" when it is a text other than "default".
std::optional<std::string> service_tier(const SessionStart& start);
// "readOnly", "workspaceWrite", "dangerFullAccess".
std::string_view sandbox_policy_type(SandboxMode mode);
// "read-only", "workspace-write", "danger-full-access".
std::string_view sandbox_name(SandboxMode mode);
// "never" when the chat auto-approves, else "untrusted": the app server
// then asks before anything it does not know to be harmless.
std::string_view approval_policy(const SessionStart& start);

std::vector<std::pair<std::string, json::Value>> mcp_server_overrides(const doc::McpServer& server);

struct CommandRequest {
  std::string method;
  json::Value params;
};
// None for a prompt that is no mapped command (it goes to Codex as typed).
HarnessResult<std::optional<CommandRequest>> command_request(const std::optional<std::string>& prompt,
                                                             std::string_view thread_id);

// [{"type":"text","text":...}, {"type":"skill","name","path"}...]
json::Value turn_input(std::string_view prompt);
json::Value turn_start_params(std::string_view thread_id, std::string_view policy, const SessionStart& settings,
                              std::string_view prompt);

// Sends `turn/start` (or the mapped command's request); the new turn's id,
// empty when the answer names none.
rt::Awaitable<HarnessResult<std::string>> start_turn(JsonRpcClient client, json::Value params);
// `turn/interrupt` in a task of its own; a failure is only logged.
void spawn_interrupt(const rt::Executor& executor, JsonRpcClient client, std::string thread_id, std::string turn_id);

bool same_launch_config(const SessionStart& parked, const SessionStart& next);
bool same_session_config(const SessionStart& parked, const SessionStart& next);

}  // namespace tessarin::harness::codex
