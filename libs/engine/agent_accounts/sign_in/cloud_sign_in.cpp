#include "engine/agent_accounts/sign_in/cloud_sign_in.hpp"

#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/claude_sign_in.hpp"
#include "engine/agent_accounts/sign_in/sign_in_home.hpp"
#include "harness/codex/executable.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/masking/redact.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::chrono::milliseconds auth_check_period{250};
// After a whole login, `codex login` is given this long to end by itself.
constexpr int exit_checks = 30;
constexpr std::chrono::milliseconds exit_check_period{100};

bool non_empty_text(const json::Value* value) { return value && value->is_string() && !value->as_string().empty(); }

// The Cloud Codex sign-in's child and home, owned by its watcher: however
// the watcher ends (its outcome, a cancel, the engine's stop), the child is
// killed and the home wiped and removed.
struct CodexCloudChild {
  std::filesystem::path home;
  CapturedSignInChild captured;

  CodexCloudChild(std::filesystem::path h, CapturedSignInChild c) : home(std::move(h)), captured(std::move(c)) {}
  CodexCloudChild(const CodexCloudChild&) = delete;
  CodexCloudChild& operator=(const CodexCloudChild&) = delete;
  ~CodexCloudChild() {
    captured.child->stop();
    for (const auto& watcher : captured.watchers) watcher.abort();
    remove_sign_in_home(home);
  }

  ChildExit exit() const {
    std::lock_guard lock(captured.child->mutex);
    return captured.child->exit;
  }
  std::string output() const {
    std::lock_guard lock(captured.child->mutex);
    return captured.child->output;
  }
};

rt::Awaitable<void> watch_cloud_codex_login(std::shared_ptr<CodexCloudChild> child, std::shared_ptr<LoginFlowState> flow,
                                            std::shared_ptr<LoginHandOver> hand_over, const rt::Clock* clock) {
  const auto limit = clock->now() + sign_in_lifetime;
  const auto auth_file = child->home / "auth.json";
  std::optional<json::Value> login;
  std::optional<std::string> failure;
  for (;;) {
    if (clock->now() >= limit) {
      failure = std::string(sign_in_timed_out_text);
      break;
    }
    // The end is read before the file, so a login written just before the
    // child exits is still seen. (By-reference captures: GCC 12 destroys a
    // capturing temporary of a co_await expression twice.)
    const ChildExit exit = child->exit();
    auto read = co_await rt::run_blocking([&auth_file] { return read_json_object(auth_file); });
    std::optional<json::Value> auth = read ? std::move(*read) : std::nullopt;
    const auto state = codex_cloud_auth(auth);
    if (state == CodexCloudAuth::Complete) {
      login = std::move(auth);
      break;
    }
    if (state == CodexCloudAuth::ApiKey) {
      failure = std::string(cloud_api_key_login_text);
      break;
    }
    if (!std::holds_alternative<ChildRunning>(exit)) {
      failure = codex_failure_text(exit, child->output());
      break;
    }
    {
      std::lock_guard lock(flow->mutex);
      if (!flow->url) flow->url = find_codex_login_url(child->output());
    }
    co_await rt::sleep(*clock, auth_check_period);
  }
  if (login) {
    for (int i = 0; i < exit_checks && std::holds_alternative<ChildRunning>(child->exit()); ++i)
      co_await rt::sleep(*clock, exit_check_period);
  }
  child->captured.child->stop();
  const auto home = child->home;
  co_await rt::run_blocking([&home] { remove_sign_in_home(home); });
  if (login) {
    auto handed = co_await (*hand_over)(std::move(*login));
    if (!handed) failure = handed.error().message();
  }
  if (failure) flow->finish(FlowFailed{std::move(*failure)});
  else flow->finish(FlowDone{});
}

rt::Awaitable<Result<api::AgentLoginStart>> start_cloud_codex_login(AgentSignIns& sign_ins,
                                                                    std::shared_ptr<LoginHandOver> hand_over) {
  sign_ins.pending().cancel_logins_of(HarnessKind::Codex);
  sign_ins.pending().free_port_1455();
  auto& accounts = sign_ins.accounts();
  const auto data_dir = accounts.locations().data_dir;
  auto login_id = new_login_id();
  auto made = login_home(data_dir, login_id);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const auto home = *made;
  const auto env = accounts.environment();
  auto command = co_await rt::run_blocking([&]() {
    return harness::codex::login_command(
        home, [&]() { return harness::codex::resolve_executable(std::nullopt, env, *sign_ins.executables()); }, env);
  });
  if (!command || !*command) remove_sign_in_home(home);
  if (!command) co_return fail(command.error().message());
  if (!*command) {
    const auto& error = command->error();
    if (const auto* missing = std::get_if<harness::HarnessError::BinaryNotFound>(&error.value()))
      co_return fail("The `codex` CLI was not found on this device — install it first. (" + missing->text + ")");
    co_return fail("Could not resolve the codex CLI for login: " + error.text());
  }
  auto cmd = std::move(**command);
  if (auto browser = noop_browser(data_dir / "agent-accounts")) cmd.set_env("BROWSER", browser->string());
  cmd.stdin_mode = harness::process::Stdio::null;
  cmd.stdout_mode = harness::process::Stdio::pipe;
  cmd.stderr_mode = harness::process::Stdio::pipe;
  cmd.grouping = harness::process::Grouping::new_group;
  cmd.kill_on_drop = true;
  auto started = harness::process::spawn(cmd);
  if (!started) {
    remove_sign_in_home(home);
    if (started.error().code() == std::errc::no_such_file_or_directory)
      co_return fail(std::string("The `codex` CLI was not found on this device — install it first."));
    co_return fail("Could not start the codex sign-in: " + started.error().message());
  }
  // From here the child and the home go together, whatever ends the start.
  auto child = std::make_shared<CodexCloudChild>(home, capture_sign_in_child(sign_ins, std::move(*started)));
  auto url = co_await wait_for_sign_in_url(child->captured.child, find_codex_login_url, sign_ins.clock());
  if (url.empty()) {
    const ChildExit exit = child->exit();
    if (!std::holds_alternative<ChildRunning>(exit)) co_return fail(codex_failure_text(exit, child->output()));
  }
  auto flow = std::make_shared<LoginFlowState>();
  if (!url.empty()) flow->url = url;
  auto task = sign_ins.spawn(watch_cloud_codex_login(std::move(child), flow, std::move(hand_over), &sign_ins.clock()));
  sign_ins.pending().insert(login_id, TaskLogin{.home = std::nullopt,
                                                .started_at = sign_ins.clock().now(),
                                                .flow = flow,
                                                .task = std::move(task),
                                                .callback_port = 1455,
                                                .harness = HarnessKind::Codex});
  auto port = callback_port_of_url(url);
  co_return api::AgentLoginStart{.login_id = std::move(login_id),
                                 .url = std::move(url),
                                 .mode = api::AgentLoginMode::Browser,
                                 .callback_port = port};
}

// The Cloud's hand-over as the sign-ins call it. A free coroutine, so the
// Cloud's function lives in this frame for as long as its call runs.
rt::Awaitable<Result<void>> hand_to_cloud(std::shared_ptr<const cloud::LoginHandOver> cloud_hand_over,
                                          json::Value login) {
  auto stored = co_await (*cloud_hand_over)(std::move(login));
  if (!stored) co_return fail(std::move(stored.error()));
  co_return Result<void>{};
}

rt::Awaitable<Result<api::AgentLoginStart>> start_for_cloud(std::weak_ptr<AgentSignIns> weak, std::string kind,
                                                            cloud::LoginHandOver cloud_hand_over) {
  auto sign_ins = weak.lock();
  if (!sign_ins) co_return fail(std::string(cloud::cloud_logins_unavailable));
  const auto harness = proto::harness_from_id(kind);
  if (!harness) co_return fail(kind + " sign-ins can't be connected to Cloud");
  auto shared = std::make_shared<const cloud::LoginHandOver>(std::move(cloud_hand_over));
  auto hand_over = std::make_shared<LoginHandOver>(
      [shared](json::Value login) { return hand_to_cloud(shared, std::move(login)); });
  co_return co_await start_cloud_agent_login(*sign_ins, *harness, std::move(hand_over));
}

}  // namespace

CodexCloudAuth codex_cloud_auth(const std::optional<json::Value>& auth) {
  if (!auth || !auth->is_object()) return CodexCloudAuth::Incomplete;
  const auto* tokens = auth->find("tokens");
  if (!tokens) return auth->find("OPENAI_API_KEY") ? CodexCloudAuth::ApiKey : CodexCloudAuth::Incomplete;
  if (tokens->is_object() && non_empty_text(tokens->find("id_token")) && non_empty_text(tokens->find("access_token")) &&
      non_empty_text(tokens->find("refresh_token")))
    return CodexCloudAuth::Complete;
  return CodexCloudAuth::Incomplete;
}

std::string codex_failure_text(const ChildExit& exit, std::string_view output) {
  if (const auto* exited = std::get_if<ChildExited>(&exit); exited && exited->code == 0)
    return std::string(no_credentials_text);
  return harness::redact::redact_text(cli_failure_text(output));
}

rt::Awaitable<Result<api::AgentLoginStart>> start_cloud_agent_login(AgentSignIns& sign_ins, proto::HarnessKind harness,
                                                                    std::shared_ptr<LoginHandOver> hand_over) {
  sign_ins.pending().sweep_stale();
  switch (harness) {
    case HarnessKind::ClaudeCode: {
      sign_ins.pending().cancel_logins_of(HarnessKind::ClaudeCode);
      auto started = start_claude_sign_in(sign_ins, std::move(hand_over));
      if (!started.callback_port) started.callback_port = callback_port_of_url(started.url);
      co_return started;
    }
    case HarnessKind::Codex: co_return co_await start_cloud_codex_login(sign_ins, std::move(hand_over));
    default: break;
  }
  co_return fail(std::string(proto::harness_display_name(harness)) + " sign-ins can't be connected to Cloud");
}

cloud::CloudLogins cloud_logins_for(std::weak_ptr<AgentSignIns> sign_ins) {
  return {.start = [sign_ins](std::string kind, cloud::LoginHandOver hand_over) {
    return start_for_cloud(sign_ins, std::move(kind), std::move(hand_over));
  }};
}

}  // namespace tessarin::engine::agent_accounts
