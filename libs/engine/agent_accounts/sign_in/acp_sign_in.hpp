// Devin's and Antigravity's sign-ins through the Agent Client Protocol: the
// agent's ACP server started, `initialize`, then `authenticate` with a
// method it advertises, while the agent shows the user a sign-in page. The
// page's URL comes from a marked stdout line, a stderr line, or (Devin) the
// file the record-browser writes and Devin's own log files, and goes into
// the sign-in's flow state for the window's polls.
//
// Each sign-in is one task of `AgentSignIns`; cancelling it drops the
// child, which kills it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/sign_in/pending_logins.hpp"
#include "harness/acp/agents.hpp"

namespace tessarin::engine::agent_accounts {

class AgentSignIns;

inline constexpr std::chrono::seconds acp_sign_in_limit{330};
inline constexpr std::chrono::milliseconds devin_url_watch_period{250};
// Devin's sign-in sites.
inline constexpr std::string_view devin_sign_in_domains[] = {"devin.ai", "windsurf.com", "codeium.com"};

struct AcpSignIn {
  harness::acp::AcpAgent agent;
  // The method to authenticate with; none: the agent's default.
  std::optional<std::string> method;
  std::optional<std::filesystem::path> browser;
  std::vector<std::pair<std::string, std::string>> environment;
  // Which URLs may be shown; none: all.
  std::function<bool(std::string_view)> url_filter;
  std::shared_ptr<LoginFlowState> flow;
};

// The exchange; success or the failure text.
rt::Awaitable<Result<void>> acp_sign_in(AgentSignIns& sign_ins, AcpSignIn request);

// An https address on Devin's sites whose path is a CLI or editor sign-in
// page and whose every redirect_uri is http to a loopback host with a port.
bool is_devin_sign_in_url(std::string_view text);
// The first Devin sign-in URL in the capture file, else in a ".log" file
// under `devin_data`.
std::optional<std::string> find_devin_sign_in_url(const std::filesystem::path& capture_file,
                                                  const std::filesystem::path& devin_data);

rt::Awaitable<Result<api::AgentLoginStart>> start_devin_login(AgentSignIns& sign_ins,
                                                              std::optional<std::string> requester_device_id);
rt::Awaitable<Result<api::AgentLoginStart>> start_antigravity_login(AgentSignIns& sign_ins,
                                                                    std::optional<std::string> requester_device_id);

// The method whose login the Antigravity home holds: a configured method
// other than the two OAuth ones as it is, else the OAuth method whose
// token file exists.
std::optional<std::string> antigravity_saved_method(const std::filesystem::path& antigravity_home);

}  // namespace tessarin::engine::agent_accounts
