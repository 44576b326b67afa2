// Sign-ins made for the user's Cloud: the agent program signs in on this
// device as for a local sign-in, but the finished login goes to a hand-over
// that stores it with the Cloud, never into this device's saved or live
// logins. Claude Code reuses its own sign-in with the hand-over; Codex runs
// `codex login` in a private home watched until its "auth.json" holds a
// whole ChatGPT login (API-key logins are refused: the Cloud cannot
// refresh them). The window polls and cancels these like any sign-in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"
#include "engine/agent_accounts/sign_in/pending_logins.hpp"
#include "engine/cloud/cloud_logins.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_accounts {

class AgentSignIns;

inline constexpr std::string_view cloud_api_key_login_text =
    "Codex signed in with an API key, which Cloud can't refresh — sign in with ChatGPT, or save the key as an OpenAI "
    "API key instead.";
inline constexpr std::string_view sign_in_timed_out_text = "The sign-in timed out — start again.";
inline constexpr std::string_view no_credentials_text = "The sign-in finished without credentials.";

// What a Codex "auth.json" (none: missing or not an object) holds for the
// Cloud: not yet a whole ChatGPT login, one (id, access and refresh tokens
// all non-empty), or an API key without tokens.
enum class CodexCloudAuth : std::uint8_t { Incomplete, Complete, ApiKey };
CodexCloudAuth codex_cloud_auth(const std::optional<json::Value>& auth);

// Why a sign-in child ended without a login: a clean exit that left none,
// else the output's last line with credentials masked ("sign-in failed"
// without output).
std::string codex_failure_text(const ChildExit& exit, std::string_view output);

// Starts a sign-in of `harness` whose login goes to `hand_over`; only
// Claude Code and Codex can be connected to the Cloud.
rt::Awaitable<Result<api::AgentLoginStart>> start_cloud_agent_login(AgentSignIns& sign_ins, proto::HarnessKind harness,
                                                                    std::shared_ptr<LoginHandOver> hand_over);

// The Cloud's way into the sign-ins, bound into its `LateLink<CloudLogins>`.
cloud::CloudLogins cloud_logins_for(std::weak_ptr<AgentSignIns> sign_ins);

}  // namespace tessarin::engine::agent_accounts
