#include "engine/agent_accounts/sign_in/cli_login_runner.hpp"

#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"
#include "harness/acp/agents.hpp"
#include "harness/acp/launch.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/process/child.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

void remove_home(const std::filesystem::path& home) {
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

}  // namespace

std::string_view cli_name(proto::HarnessKind harness) {
  switch (harness) {
    case proto::HarnessKind::ClaudeCode: return "claude";
    case proto::HarnessKind::Codex: return "codex";
    case proto::HarnessKind::Cursor: return "Cursor";
    case proto::HarnessKind::Devin: return "devin";
    case proto::HarnessKind::Grok: return "grok";
    case proto::HarnessKind::Hermes: return "hermes";
    case proto::HarnessKind::Pi: return "pi";
    case proto::HarnessKind::Opencode: return "opencode";
    case proto::HarnessKind::Antigravity: return "Antigravity";
    case proto::HarnessKind::Mock: return "mock";
  }
  return "mock";
}

rt::Awaitable<Result<api::AgentLoginStart>> run_cli_login(AgentSignIns& sign_ins, PreparedCliLogin prepared) {
  auto& cmd = prepared.command;
  cmd.stdin_mode = harness::process::Stdio::null;
  cmd.stdout_mode = harness::process::Stdio::pipe;
  cmd.stderr_mode = harness::process::Stdio::pipe;
  // Its own group, so that a stop reaches a launcher's grandchildren too.
  cmd.grouping = harness::process::Grouping::new_group;
  cmd.kill_on_drop = true;
  const std::string name(cli_name(prepared.harness));
  auto started = harness::process::spawn(cmd);
  if (!started) {
    remove_home(prepared.home);
    if (started.error().code() == std::errc::no_such_file_or_directory)
      co_return fail("The `" + name + "` CLI was not found on this device — install it first.");
    co_return fail("Could not start the " + name + " sign-in: " + started.error().message());
  }
  std::vector<rt::AbortHandle> watchers;
  auto child = capture_sign_in_child(sign_ins, std::move(*started), watchers);
  sign_ins.pending().insert(prepared.login_id, CliLogin{.home = prepared.home,
                                                        .requester_device_id = std::move(prepared.requester_device_id),
                                                        .started_at = sign_ins.clock().now(),
                                                        .child = child,
                                                        .find_url = prepared.find_url,
                                                        .exit_decides = prepared.exit_decides,
                                                        .harness = prepared.harness,
                                                        .watchers = std::move(watchers)});
  auto url = co_await wait_for_sign_in_url(child, prepared.find_url, sign_ins.clock());
  co_return api::AgentLoginStart{.login_id = std::move(prepared.login_id),
                                 .url = std::move(url),
                                 .mode = api::AgentLoginMode::Browser};
}

rt::Awaitable<Result<harness::process::Command>> cli_login_command(AgentSignIns& sign_ins, proto::HarnessKind harness,
                                                                   std::vector<std::string> sign_in_args) {
  using H = proto::HarnessKind;
  if (harness != H::Devin && harness != H::Grok && harness != H::Hermes && harness != H::Antigravity)
    co_return fail(std::string(proto::harness_display_name(harness)) + " has no CLI sign-in");
  auto agent = harness::acp::agent_for(harness);
  if (!agent) co_return fail(std::string(proto::harness_display_name(harness)) + " has no CLI sign-in");
  const auto env = sign_ins.accounts().environment();
  const std::string name(cli_name(harness));
  auto resolving = harness::acp::resolve_or_install_command(*agent, env, sign_ins.clock(), sign_ins.executables());
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    const auto& error = resolved.error();
    if (const auto* missing = std::get_if<harness::HarnessError::BinaryNotFound>(&error.value()))
      co_return fail("The `" + name + "` CLI was not found on this device — install it first. (" + missing->text + ")");
    co_return fail("Could not resolve the " + name + " CLI: " + error.text());
  }
  // The resolved arguments end with the protocol mode's own; what is left
  // is the launcher's (the script a node program runs).
  auto args = std::move(resolved->args);
  const auto protocol_args = std::min(agent->args.size(), args.size());
  args.resize(args.size() - protocol_args);
  harness::process::Command command(resolved->program.string(), env);
  command.args = std::move(args);
  for (auto& arg : sign_in_args) command.args.push_back(std::move(arg));
  harness::process::set_search_path(command, resolved->program.string(), env);
  co_return command;
}

}  // namespace tessarin::engine::agent_accounts
