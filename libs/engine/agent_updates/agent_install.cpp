#include "engine/agent_updates/agent_install.hpp"

#include <sys/wait.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/agent_updates/agent_command.hpp"
#include "engine/agent_updates/antigravity_probe.hpp"
#include "harness/acp/agents.hpp"
#include "harness/acp/pinned_server.hpp"
#include "harness/claude/launch.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/npm_tools.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/launch/login_shell.hpp"
#include "harness/lines/stderr_tail.hpp"
#include "harness/masking/redact.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/owned_child.hpp"
#include "harness/process/process_table.hpp"

namespace tessarin::engine::agent_updates {

namespace {

namespace asio = boost::asio;
namespace process = harness::process;
using harness::install::InstallMethod;
using harness::install::InstallMethodKind;
using proto::HarnessKind;

constexpr std::string_view no_installer = "No supported installer or required tools available on this device";
constexpr std::size_t pipe_chunk = 1024;
constexpr std::size_t line_cap = 4096;
constexpr auto shutdown_grace = std::chrono::milliseconds(100);

struct Found {
  std::string_view program;
  std::string_view place;
  std::vector<std::string> cached_names;
};

Found found_as(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return {"claude", "~/.local/bin", {"claude"}};
    case HarnessKind::Codex: return {"codex", "~/.local/bin or the npm global bin", {"codex"}};
    case HarnessKind::Cursor: return {"cursor-agent", "~/.local/bin or ~/.cursor/bin", {"cursor-agent", "agent"}};
    case HarnessKind::Devin: return {"devin", "~/.local/bin", {"devin"}};
    case HarnessKind::Grok: return {"grok", "~/.grok/bin or the npm global bin", {"grok"}};
    case HarnessKind::Hermes: return {"hermes", "~/.local/bin or ~/.hermes/bin", {"hermes"}};
    case HarnessKind::Pi: return {"pi", "the npm global bin", {"pi"}};
    case HarnessKind::Opencode: return {"opencode", "~/.opencode/bin or the npm global bin", {"opencode"}};
    case HarnessKind::Antigravity: return {"agy_acp_server", "~/.tessarin/adapters", {"agy_acp_server"}};
    case HarnessKind::Mock: return {"mock", "", {}};
  }
  return {"", "", {}};
}

// An address that is safe inside the command line and reaches the vendor
// over https (plain http only to loopback, for tests).
bool acceptable_address(std::string_view url) {
  const bool https = url.starts_with("https://");
  const bool loopback = url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/") ||
                        url.starts_with("http://localhost:") || url.starts_with("http://localhost/");
  if (!https && !loopback) return false;
  return std::all_of(url.begin(), url.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(":/._-~%+").find(c) != std::string_view::npos;
  });
}

std::string setting_name(HarnessKind kind) {
  std::string name = "TESSARIN_AGENT_SCRIPT_URL_";
  for (char c : proto::harness_id(kind)) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return name;
}

std::string command_line(const InstallMethod& method) {
  if (method.kind == InstallMethodKind::Npm)
    return fmt::format("npm install -g {}{}", method.ignore_scripts ? "--ignore-scripts " : "", method.text);
  return method.text;
}

// The engine's PATH, the login shell's, then npm's folder.
std::string child_path(const env::Environment& env) {
  std::vector<std::string> parts;
  if (auto own = env.raw("PATH")) parts.push_back(*own);
  if (auto login = harness::shell_env::login_path(env)) parts.push_back(*login);
  if (auto npm = harness::npm_tools::find_npm(env); npm && npm->has_parent_path()) parts.push_back(npm->parent_path());
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += ':';
    joined += p;
  }
  return joined;
}

// Lines of one pipe into the shared tail, masked.
rt::Awaitable<void> pump(fs::UniqueFd pipe, harness::StderrTail tail) {
  if (!pipe) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::array<char, pipe_chunk> chunk{};
  std::string line;
  auto end_line = [&] {
    tail.push(harness::scrub_tokens(text::decode_lossy(line)));
    line.clear();
  };
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n' || chunk[i] == '\r') end_line();
      else if (line.size() < line_cap) line += chunk[i];
    }
    if (ec) break;
  }
  end_line();
}

// The installer run, limited on `clock`; the message of a failure.
rt::Awaitable<std::optional<std::string>> run_installer(const InstallMethod& method, const env::Environment& env,
                                                        const rt::CancellationToken& token, const rt::Clock& clock,
                                                        const rt::Clock& process_clock,
                                                        harness::executable::ExecutableCache& executables) {
  auto sh = harness::npm_tools::find_executable("sh", {}, env, executables);
  if (!sh) co_return std::string("sh not found");
  process::Command command(sh->string(), env);
  command.args = {"-c", command_line(method)};
  harness::claude::scrub_env(command);
  // The engine's settings reach the installer (npm's own among them), ours never.
  for (const auto& [name, value] : env.entries()) {
    if (name.starts_with("TESSARIN_")) command.remove_env(name);
    else command.set_env(name, value);
  }
  if (auto path = child_path(env); !path.empty()) command.set_env("PATH", path);
  command.set_env("CI", "1");
  command.set_env("NONINTERACTIVE", "1");
  command.set_env("TERM", "dumb");
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  if (token.is_cancelled()) co_return std::string("installation cancelled");
  auto spawned = process::spawn(command);
  if (!spawned) co_return spawned.error().message();
  // The 100 ms stop polls the process table as it changes: real time.
  process::OwnedChild child(std::move(*spawned), process_clock, command.base_env);
  harness::StderrTail tail;

  auto ex = co_await asio::this_coro::executor;
  auto out = rt::spawn(ex, pump(std::move(child.child().stdout_pipe), tail));
  auto err = rt::spawn(ex, pump(std::move(child.child().stderr_pipe), tail));
  auto finish = [&]() -> rt::Awaitable<Result<int>> {
    auto status = co_await child.child().wait();
    (void)co_await out.join();
    (void)co_await err.join();
    co_return status;
  };
  auto finishing = finish();
  auto bounded = rt::with_timeout(clock, agent_install_limit, std::move(finishing));
  auto outcome = co_await rt::with_cancel(token, std::move(bounded));

  auto descendants = co_await child.descendants();
  co_await child.shutdown(std::move(descendants), shutdown_grace);
  out.abort();
  err.abort();

  std::optional<std::string> message;
  if (!outcome) {
    message = rt::is_cancelled(outcome.error()) ? "installation cancelled"
              : rt::is_timeout(outcome.error()) ? "installation timed out after 15 minutes"
                                                : outcome.error().message();
  } else if (*outcome != 0) {
    message = "installer exited with " + command_status_text(*outcome);
  }
  if (message)
    if (auto lines = tail.joined()) *message += "\n" + *lines;
  co_return message;
}

}  // namespace

AgentInstalls::Guard::~Guard() {
  if (!table_) return;
  token_.cancel();
  std::lock_guard lock(table_->mu_);
  table_->running_.erase(kind_);
}

std::expected<AgentInstalls::Guard, std::string> AgentInstalls::begin(HarnessKind kind) {
  std::lock_guard lock(mu_);
  if (running_.contains(kind)) return std::unexpected(std::string("already installing"));
  rt::CancellationToken token;
  running_.emplace(kind, token);
  return Guard(this, kind, token);
}

void AgentInstalls::cancel(HarnessKind kind) {
  std::lock_guard lock(mu_);
  if (auto found = running_.find(kind); found != running_.end()) found->second.cancel();
}

bool AgentInstalls::is_installing(HarnessKind kind) const {
  std::lock_guard lock(mu_);
  return running_.contains(kind);
}

harness::install::ScriptAddresses script_addresses(const env::Environment& env) {
  harness::install::ScriptAddresses addresses;
  for (auto kind : proto::all_harness_kinds)
    if (auto url = env.non_empty(setting_name(kind)); url && acceptable_address(*url)) addresses[kind] = *url;
  return addresses;
}

std::optional<InstallMethod> install_plan(HarnessKind kind, const env::Environment& env,
                                          harness::executable::ExecutableCache& executables) {
  const auto addresses = script_addresses(env);
  auto chosen = harness::install::install_method(kind, env, executables, addresses);
  if (!chosen || chosen->kind != InstallMethodKind::Script || addresses.contains(kind)) return chosen;
  // No script address here: the npm plan, when the kind has one and npm is found.
  for (auto& method : harness::install::install_methods(kind, addresses))
    if (method.kind == InstallMethodKind::Npm && harness::npm_tools::find_program("npm", env, executables) &&
        harness::npm_tools::find_executable("sh", {}, env, executables))
      return method;
  return std::nullopt;
}

bool can_install(HarnessKind kind, const env::Environment& env, harness::executable::ExecutableCache& executables) {
  auto plan = install_plan(kind, env, executables);
  // The pinned server archive can only be installed where this build pins its digest.
  if (plan && plan->kind == InstallMethodKind::Managed) return !harness::acp::antigravity_pinned_archive().sha512.empty();
  return plan.has_value();
}

rt::Awaitable<std::expected<std::vector<harness::HarnessInfo>, std::string>> install_harness(InstallRequest request,
                                                                                            HarnessKind kind) {
  auto guard = request.installs->begin(kind);
  if (!guard) co_return std::unexpected(guard.error());
  if (!request.registry->contains(kind))
    co_return std::unexpected(fmt::format("{} is not available on this device", proto::harness_display_name(kind)));
  auto executables = harness::executable::shared_or_own(request.executables, request.clock, request.env);
  auto choose = [kind, env = request.env, executables] { return install_plan(kind, env, *executables); };
  auto plan = co_await rt::run_blocking(choose);
  if (!plan || !*plan) co_return std::unexpected(std::string(no_installer));
  std::optional<std::string> failed;
  if ((*plan)->kind == InstallMethodKind::Managed) {
    // The pinned server archive, through the ACP adapter's installer, whose
    // own failures carry their own texts.
    if (!request.http) co_return std::unexpected("adapter install failed: " + std::string(no_installer));
    auto installing = harness::acp::install_pinned_server(std::string(antigravity_pinned_version), *request.http,
                                                          request.env);
    auto bounded = rt::with_timeout(request.clock.get(), agent_install_limit, std::move(installing));
    auto outcome = co_await rt::with_cancel(guard->token(), std::move(bounded));
    if (!outcome)
      failed = rt::is_cancelled(outcome.error()) ? "installation cancelled"
               : rt::is_timeout(outcome.error()) ? "installation timed out after 15 minutes"
                                                 : outcome.error().message();
    else if (!*outcome) {
      executables->forget_cached(found_as(kind).cached_names);
      co_return std::unexpected(outcome->error().text());
    }
  } else {
    failed = co_await run_installer(**plan, request.env, guard->token(), request.clock, request.process_clock,
                                    *executables);
  }
  const auto found = found_as(kind);
  executables->forget_cached(found.cached_names);
  if (failed) co_return std::unexpected("adapter install failed: " + *failed);
  if (!co_await request.registry->is_available(kind))
    co_return std::unexpected(fmt::format(
        "adapter install failed: installer finished but `{}` was not found on PATH; open a new terminal or add {} to PATH",
        found.program, found.place));
  co_return co_await request.registry->infos();
}

}  // namespace tessarin::engine::agent_updates
