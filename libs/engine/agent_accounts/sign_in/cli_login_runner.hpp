// Starting a prepared sign-in command in its private home: the child with
// its output captured, its `CliLogin` entry, and the short wait for the
// sign-in URL its output shows. Also the sign-in command of an agent that
// speaks the Agent Client Protocol, built from its launch definition.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/sign_in/pending_logins.hpp"
#include "harness/process/command.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_accounts {

class AgentSignIns;

// The program's name in texts: "claude", "codex", "Cursor", "devin", …
std::string_view cli_name(proto::HarnessKind harness);

struct PreparedCliLogin {
  std::string login_id;
  harness::process::Command command;
  std::filesystem::path home;
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  UrlFinder find_url;
  bool exit_decides = false;
  std::optional<std::string> requester_device_id;
};

// The child started with null input and piped output, recorded as pending,
// and its URL once printed (empty after 5 s or when the child has ended).
// A failed start removes the home.
rt::Awaitable<Result<api::AgentLoginStart>> run_cli_login(AgentSignIns& sign_ins, PreparedCliLogin prepared);

// The agent's launch command (an npm adapter installed first when it comes
// as one) without its protocol-mode arguments, then `sign_in_args`, with
// the program's own search path. Devin, Grok, Hermes and Antigravity only.
rt::Awaitable<Result<harness::process::Command>> cli_login_command(AgentSignIns& sign_ins, proto::HarnessKind harness,
                                                                   std::vector<std::string> sign_in_args);

}  // namespace tessarin::engine::agent_accounts
