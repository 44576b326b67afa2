/*
 * Builds the arguments and environment of a Claude Code child, starts it and connects its pipes.
 * The arguments grow in steps, from those common to all runs to those of a title or chat run, and
 * are then put on a command whose environment is prepared first. After the spawn, a writer task
 * feeds stdin from a queue, a line reader takes stdout, and a drain task collects stderr. The
 * environment steps depend on their order: scrubbing comes before the chat's own variables, and
 * the entry point is set after both.
 */
#include "harness/claude/launch.hpp"

#include <cerrno>

#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/task.hpp"
#include "harness/claude/paths.hpp"
#include "harness/claude/project_memory.hpp"
#include "harness/claude/settings.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/spawn_failure.hpp"
#include "harness/lines/adapter_drains.hpp"
#include "harness/process/child.hpp"

namespace tessarin::harness::claude {

namespace {

// Serialized as it stands into the --mcp-config argument, so the JSON names below are the CLI's
// and not free to change.
struct McpServerEntry {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
TESSARIN_JSON_RECORD(McpServerEntry, "McpServerEntry",
  (command, "command", required), (args, "args", required), (env, "env", required));

struct McpConfig {
  json::OrderedMap<McpServerEntry> mcp_servers;
};
TESSARIN_JSON_RECORD(McpConfig, "McpConfig", (mcp_servers, "mcpServers", required));

// The non-empty CLAUDE_CODE_ENTRYPOINT of a settings file's "env".
std::optional<std::string> settings_entrypoint(const std::filesystem::path& file) {
  // A missing file, broken JSON, a wrong kind and an empty text all give the same empty result,
  // which lets set_entrypoint move on to its next source.
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  const json::Value* env = value->find("env");
  if (!env || !env->is_object()) return std::nullopt;
  const json::Value* entry = env->find("CLAUDE_CODE_ENTRYPOINT");
  if (!entry || !entry->is_string() || entry->as_string().empty()) return std::nullopt;
  return entry->as_string();
}

bool file_exists(const std::filesystem::path& path) {
  // The overload with an error code does not throw for a path that cannot be examined; such a file
  // counts as absent.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A chat's program reads the user's settings and the command line's; the
// project's (.claude/settings.json, its local twin, .mcp.json) name hooks,
// MCP servers and plugins that any agent of the project may have written,
// so they come in only where the user turned them on. The project's
// memory comes as text the engine read (project_memory.hpp).
void project_sources(const SessionStart& start, std::vector<std::string>& args) {
  if (start.project_settings) return;
  args.insert(args.end(), {"--setting-sources", "user"});
}

}  // namespace

std::vector<std::string> base_args(const SessionStart& start) {
  // Both directions use stream-JSON, which the session's line queue and reader rely on. The
  // "stdio" prompt tool makes the CLI send its permission questions over the same pipes, where
  // answer_control_request replies to them.
  std::vector<std::string> args = {"--print",       "--input-format", "stream-json",
                                   "--output-format", "stream-json",  "--verbose",
                                   "--include-partial-messages", "--replay-user-messages", "--thinking-display",
                                   "summarized",    "--permission-prompt-tool", "stdio"};
  // Model and effort are passed only when they have a value; otherwise the choice stays with the
  // CLI.
  if (auto model = model_arg(start)) {
    args.emplace_back("--model");
    args.push_back(std::move(*model));
  }
  if (auto effort = effort_level(start.reasoning, start.model)) {
    args.emplace_back("--effort");
    args.push_back(std::move(*effort));
  }
  // A read-only chat keeps the CLI asking, so that its file-changing tools
  // can be refused even when the chat approves everything else.
  if (start.auto_approve && start.sandbox != SandboxMode::ReadOnly) {
    args.insert(args.end(), {"--permission-mode", "bypassPermissions", "--dangerously-skip-permissions"});
  } else {
    // Full access without auto-approve also starts in this mode: the CLI asks for a tool and
    // permission_for allows it without the user.
    args.insert(args.end(), {"--permission-mode", "default"});
  }
  if (auto settings = launch_settings(start); !settings.empty()) {
    args.emplace_back("--settings");
    args.push_back(json::write(settings));
  }
  return args;
}

std::vector<std::string> launch_args(const SessionStart& start, bool title, const ManagedPaths& managed) {
  auto args = base_args(start);
  // Joined with "=" into one argument, so the session id cannot be read as an option or as a
  // prompt.
  if (start.resume) args.push_back("--resume=" + *start.resume);
  if (title) {
    // A title run replaces the system prompt, offers no tools and names no MCP servers. It returns
    // before the chat's own settings sources and MCP server are added.
    args.insert(args.end(), {"--system-prompt", std::string(title_prompt), "--tools", "", "--mcp-config",
                             R"({"mcpServers":{}})", "--setting-sources", ""});
    // Keeps the CLI to the empty server list above, but is left out where a managed MCP file
    // exists.
    if (!file_exists(managed.mcp)) args.emplace_back("--strict-mcp-config");
    return args;
  }
  project_sources(start, args);
  if (start.mcp_server) {
    McpConfig config;
    // The server's name becomes the key under "mcpServers", and its command, args and env become
    // the value.
    config.mcp_servers[start.mcp_server->name] =
        McpServerEntry{start.mcp_server->command, start.mcp_server->args, start.mcp_server->env};
    args.emplace_back("--mcp-config");
    args.push_back(json::write(config));
  }
  return args;
}

void scrub_env(process::Command& command) {
  // A group of its own lets the child and the processes it starts be signalled together, apart
  // from the engine.
  command.grouping = process::Grouping::new_group;
  for (auto name : scrubbed_variables) command.remove_env(std::string(name));
}

// The first non-empty value wins: managed settings, then settings.json in the configuration
// folder, then the chat's variable, then "tessarin". If the user's file says "a" and the chat's
// environment says "b", the child gets "a".
void set_entrypoint(process::Command& command, const std::map<std::string, std::string>& env,
                    const env::Environment& engine, const ManagedPaths& managed) {
  auto entry = settings_entrypoint(managed.settings);
  if (!entry) entry = settings_entrypoint(config_dir(env, engine) / "settings.json");
  if (!entry)
    if (auto it = env.find("CLAUDE_CODE_ENTRYPOINT"); it != env.end() && !it->second.empty()) entry = it->second;
  command.set_env("CLAUDE_CODE_ENTRYPOINT", entry.value_or("tessarin"));
}

process::Command launch_spec(const std::filesystem::path& executable, const SessionStart& start, bool title,
                             const env::Environment& engine, const ManagedPaths& managed) {
  process::Command command(executable.string(), engine);
  // Has to come before the loop over start.env: a scrubbed name that the chat sets itself is then
  // put back, while in the other order the chat's value would be lost.
  scrub_env(command);
  process::set_search_path(command, executable.string(), engine);
  for (const auto& [name, value] : start.env) command.set_env(name, value);
  // Runs after the loop, because it overwrites the chat's entry point when a settings file names
  // one.
  set_entrypoint(command, start.env, engine, managed);
  auto args = launch_args(start, title, managed);
  // Must run before the arguments are moved into the command, since it extends the list. Title
  // runs go without the project's memory.
  if (!title) add_project_memory(start, engine, args);
  for (auto& a : args) command.arg(std::move(a));
  // With no folder given, the command's default working folder stays in force.
  if (!start.cwd.empty()) command.cwd = start.cwd;
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.kill_on_drop = true;
  return command;
}

HarnessResult<ClaudeLaunch> launch_command(const rt::Executor& executor, const std::filesystem::path& executable,
                                           const SessionStart& start, bool title, const env::Environment& engine,
                                           const rt::Clock& clock, executable::ExecutableCache& executables,
                                           const ManagedPaths& managed) {
  auto command = launch_spec(executable, start, title, engine, managed);
  auto spawned = process::spawn(command);
  if (!spawned) return harness_fail(launch::spawn_failure(spawned.error(), start.cwd, executable::version_label(executable, executables)));
  // The pipes are taken out first because the next step moves the rest of the spawned process into
  // its owner.
  auto in = std::move(spawned->stdin_pipe);
  auto out = std::move(spawned->stdout_pipe);
  auto err = std::move(spawned->stderr_pipe);
  // Wrapped before the pipe checks, so that a return with an error leaves the process with an
  // owner that is then destroyed.
  auto child = std::make_unique<process::OwnedChild>(std::move(*spawned), clock, command.base_env);
  if (!in) return harness_fail(HarnessError::protocol("claude child has no stdin"));
  if (!out) return harness_fail(HarnessError::protocol("claude child has no stdout"));

  ClaudeLaunch launch;
  launch.stdout_lines = std::make_unique<LossyLines>(std::move(out));
  launch.child = std::move(child);
  // Created before the drain task starts, because the drain is built with it and the launch hands
  // the same signal on.
  launch.flush = StderrTail::new_flush_signal();
  // Unlike the other two pipes, a missing stderr is no failure: the launch goes on without a
  // drain.
  if (err) (void)rt::spawn(executor, drain_stderr(std::move(err), launch.tail, stderr_drain(launch.flush)));
  // Unbounded, so queuing a line does not wait for the child to read its stdin; the writer task
  // does that waiting.
  auto queue = rt::unbounded_channel<StdinItem>();
  launch.stdin_lines = StdinLines(std::move(queue.sender), start.resume.has_value());
  // Resolved with the chat's variables as well as the engine's, so a chat that sets its own
  // folders gets the matching credentials path.
  auto credentials = claude::credentials_dir(start.env, engine);
  (void)rt::spawn(executor, stdin_writer(std::move(in), std::move(queue.receiver), std::move(credentials), clock));
  return launch;
}

}  // namespace tessarin::harness::claude
