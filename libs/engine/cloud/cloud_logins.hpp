// The seam between the Cloud's vault and the agent sign-ins: a Cloud
// sign-in runs like any agent sign-in, and its finished login is handed to
// the Cloud instead of being saved on this device.
//
// The agent sign-ins bind a `CloudLogins` into the
// `graph::LateLink<CloudLogins>` the Cloud service provides; until then
// VaultConnectCodex and VaultConnectClaude answer `cloud_logins_unavailable`. The
// hand-over is safe to call from any task, once, and must be kept alive
// until that call completes (it is a coroutine over its own captures).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "api/replies/harness_replies.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "engine/cloud/cloud_client.hpp"
#include "rpc/error.hpp"

namespace tessarin::engine::cloud {

// Given the finished login's JSON (Codex: the whole auth.json object;
// Claude Code: {"credentials", "profile"}), stores it with the Cloud:
// success, or the failure text the sign-in reports.
using LoginHandOver = std::function<rt::Awaitable<std::expected<void, std::string>>(json::Value login)>;

struct CloudLogins {
  // Starts a sign-in of `agent_kind` ("codex", "claude-code") whose result
  // goes to `hand_over`; answers as StartAgentLogin does.
  std::function<rt::Awaitable<Result<api::AgentLoginStart>>(std::string agent_kind, LoginHandOver hand_over)>
      start;
};

// The hand-over that stores an `agent_kind` login through `client` for
// these devices; other kinds fail "{kind} sign-ins can't be connected to Cloud".
LoginHandOver cloud_login_hand_over(CloudClient client, std::string agent_kind, std::vector<std::string> devices);

inline constexpr std::string_view cloud_logins_unavailable = "Cloud sign-ins aren't available in this engine";

}  // namespace tessarin::engine::cloud
