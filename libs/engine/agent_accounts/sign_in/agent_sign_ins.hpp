// The agent sign-ins of the engine: the table of pending sign-ins, the
// relay registrations of sign-ins started for another device, and the
// tasks the sign-ins run, with the handlers of StartAgentLogin,
// PollAgentLogin, CancelAgentLogin, CompleteAgentLogin and
// RelayAgentLoginCallback.
//
// Lives as long as the engine; stop() cancels every pending sign-in
// (tasks aborted, homes removed) and waits for their tasks. A timer sweeps
// the table, so a sign-in nobody polls still ends 900 s after its start.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/accounts/agent_accounts_reply.hpp"
#include "api/accounts/agent_login_params.hpp"
#include "api/replies/engine_info.hpp"
#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "harness/discovery/version_probe.hpp"
#include "engine/agent_accounts/sign_in/pending_logins.hpp"
#include "engine/agent_accounts/sign_in/sign_in_relay.hpp"

namespace tessarin::engine::agent_accounts {

class AgentAccounts;

inline constexpr std::chrono::seconds relayed_callback_limit{20};
inline constexpr std::size_t relayed_path_limit = 8192;

class AgentSignIns {
public:
  // The agents' programs are found through `executables` (the engine's
  // cache; none: one of its own over the accounts' environment).
  AgentSignIns(std::shared_ptr<AgentAccounts> accounts, rt::Executor executor, const rt::Clock& clock,
               harness::executable::ExecutableCachePtr executables = nullptr);
  ~AgentSignIns();
  AgentSignIns(const AgentSignIns&) = delete;
  AgentSignIns& operator=(const AgentSignIns&) = delete;

  // Starts the sweep timer (once; needs a runtime).
  void start();
  // Cancels every pending sign-in and waits for the tasks.
  rt::Awaitable<void> stop();

  // StartAgentLogin: the agent's sign-in way for the provider, or the text
  // why there is none.
  rt::Awaitable<Result<api::AgentLoginStart>> start_login(api::StartAgentLoginParams params);
  rt::Awaitable<Result<api::AgentLoginPoll>> poll_login(std::string login_id);
  void cancel_login(const std::string& login_id);
  rt::Awaitable<Result<api::AgentAccountsSnapshot>> complete_login(api::CompleteAgentLoginParams params);
  // A browser callback caught on the requesting device, replayed into the
  // sign-in's own listener.
  rt::Awaitable<Result<api::AgentLoginCallbackResult>> relay_callback(api::AgentLoginCallbackParams params);

  AgentAccounts& accounts() { return *accounts_; }
  std::shared_ptr<AgentAccounts> accounts_handle() { return accounts_; }
  PendingLogins& pending() { return pending_; }
  SignInRelay& relay() { return relay_; }
  const rt::Clock& clock() const { return *clock_; }
  const rt::Executor& executor() const { return executor_; }
  const harness::executable::ExecutableCachePtr& executables() const { return executables_; }
  // A sign-in's background task, ended by stop() at the latest.
  rt::AbortHandle spawn(rt::Awaitable<void> work);
  // The sign-ins' tasks still running (their watchers included).
  std::size_t running_tasks() const { return tasks_.running(); }

private:
  rt::Awaitable<void> sweep_loop();

  std::shared_ptr<AgentAccounts> accounts_;
  rt::Executor executor_;
  const rt::Clock* clock_;
  harness::executable::ExecutableCachePtr executables_;
  SignInRelay relay_;
  PendingLogins pending_;
  rt::TaskTracker tasks_;
  rt::TaskTracker timer_;
  bool started_ = false;
};

// "tessarin can't add a {provider} login for {cmd} — sign in with `{cmd}` itself."
std::string unsupported_provider_text(std::string_view provider, std::string_view command);

// The sign-in way of an agent and provider: which start to run, or the
// refusal text.
enum class SignInWay : std::uint8_t { Claude, ChatGpt, GithubDevice, CodexLogin, CursorLogin, GrokLogin, HermesLogin,
                                      DevinAcp, AntigravityAcp };
struct SignInChoice {
  SignInWay way = SignInWay::Claude;
  std::optional<std::string> provider;  // after defaulting
};
Result<SignInChoice> choose_sign_in(proto::HarnessKind harness, const std::optional<std::string>& provider);

}  // namespace tessarin::engine::agent_accounts
