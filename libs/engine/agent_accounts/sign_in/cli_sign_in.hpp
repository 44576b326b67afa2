// Sign-ins that run the agent's own sign-in command (`codex login`) in a
// private home: the child's output collected as it comes, its end noticed,
// the sign-in URL picked out of the output, the login read from the home's
// "auth.json" at a poll and saved by the accounts rules. Cancelling kills
// the child and removes the home.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/sign_in/pending_logins.hpp"
#include "harness/process/child.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_accounts {

class AgentSignIns;

inline constexpr std::string_view noop_browser_script = "#!/bin/sh\nexit 0\n";

// `<data>/agent-accounts/.login-<loginId>`, private.
Result<std::filesystem::path> login_home(const std::filesystem::path& data_dir, std::string_view login_id);
// `.noop-browser` in the accounts folder, written when its bytes differ;
// none when it cannot be had.
std::optional<std::filesystem::path> noop_browser(const std::filesystem::path& accounts_dir);

std::string strip_terminal_escapes(std::string_view text);
// The first https URL of the text on one of the domains, without trailing
// punctuation, credentials or an explicit port.
std::optional<std::string> find_sign_in_url(std::string_view text, std::span<const std::string_view> domains);
// The output's last line, else "sign-in failed".
std::string cli_failure_text(std::string_view output);

struct ChildRunning {};
struct ChildExited {
  int code = 0;
};
struct ChildEnded {};
using ChildExit = std::variant<ChildRunning, ChildExited, ChildEnded>;

// A running sign-in child; fields under `mutex`.
struct SignInChild {
  std::mutex mutex;
  std::optional<harness::process::Child> child;
  std::string output;
  ChildExit exit = ChildRunning{};
  void stop();
};

// The child's output collected and its end noticed by tasks of the
// sign-ins (ended by their stop at the latest); the handles of those tasks
// go to `watchers`.
std::shared_ptr<SignInChild> capture_sign_in_child(AgentSignIns& sign_ins, harness::process::Child started,
                                                   std::vector<rt::AbortHandle>& watchers);

// StartAgentLogin for codex.
rt::Awaitable<Result<api::AgentLoginStart>> start_codex_cli_login(AgentSignIns& sign_ins,
                                                                  std::optional<std::string> requester_device_id);
// PollAgentLogin of a command-line sign-in.
rt::Awaitable<Result<api::AgentLoginPoll>> poll_cli_login(AgentSignIns& sign_ins, std::string login_id);

// A started sign-in child whose pipes are read into `output` and whose end
// is noticed by tasks of the sign-ins (`watchers`, to abort with it).
struct CapturedSignInChild {
  std::shared_ptr<SignInChild> child;
  std::vector<rt::AbortHandle> watchers;
};
CapturedSignInChild capture_sign_in_child(AgentSignIns& sign_ins, harness::process::Child started);
// The first URL the finder sees in the output, tried every 100 ms for 5 s;
// "" when the child ends first or none comes.
rt::Awaitable<std::string> wait_for_sign_in_url(std::shared_ptr<SignInChild> child, UrlFinder find,
                                                const rt::Clock& clock);
// The sign-in URL in `codex login`'s output.
std::optional<std::string> find_codex_login_url(std::string_view output);

}  // namespace tessarin::engine::agent_accounts
