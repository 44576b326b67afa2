/*
 * Turns a Command into a running Child. spawn resolves the program, opens what each standard
 * stream needs, lays out argv and the environment, and passes them as an ExecPlan to fork_exec.
 * The PATH used for the lookup comes from effective_env, which follows the same rule as
 * build_environment: inherited variables without the engine's secrets, then the command's changes,
 * the last one winning. The returned Child holds the pid, a pidfd if one could be opened, and the
 * parent's side of the streams.
 */
#include "harness/process/command.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "harness/process/child.hpp"
#include "harness/process/fork_exec.hpp"

namespace tessarin::harness::process {

Command& Command::arg(std::string a) {
  args.push_back(std::move(a));
  return *this;
}

Command& Command::set_env(std::string name, std::string value) {
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::remove_env(std::string name) {
  env.emplace_back(std::move(name), std::nullopt);
  return *this;
}

bool Command::sets_env(std::string_view name) const {
  for (const auto& [key, value] : env)
    if (key == name) return true;
  return false;
}

std::optional<std::string> Command::effective_env(std::string_view name) const {
  // Searched from the back because the last change to a name wins. A removal returns absent here
  // and does not fall through to the inherited value.
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == name) return it->second;
  return inherited_env(name);
}

std::optional<std::string> Command::inherited_env(std::string_view name) const {
  // Only the inherited value is hidden; one the command sets itself is found by effective_env
  // before this is asked.
  if (is_engine_secret(name)) return std::nullopt;
  return base_env.raw(name);
}

std::vector<std::pair<std::string, std::string>> Command::inherited_entries() const {
  auto entries = base_env.entries();
  std::erase_if(entries, [](const auto& entry) { return is_engine_secret(entry.first); });
  return entries;
}

bool is_engine_secret(std::string_view name) {
  // Both parts are needed and case counts: TESSARIN_RPC_TOKEN is a secret, while
  // TESSARIN_ALONE_NOTE and MY_TOKEN are not.
  return name.starts_with("TESSARIN_") && name.find("TOKEN") != std::string_view::npos;
}

namespace {

bool is_executable_file(const std::string& path) {
  // stat follows links, so a link to a regular file passes. The type check matters because a
  // folder usually has execute permission too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> find_program(const Command& command) {
  if (command.program.empty()) return fail("empty program name");
  // A name with a slash is returned unchecked; if it cannot be run, the exec reports it.
  if (command.program.find('/') != std::string::npos) return command.program;
  // The fallback serves a child with no PATH at all; a PATH set to the empty string is searched as
  // one empty entry.
  auto path = command.effective_env("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    auto end = path.find(':', start);
    // An empty entry means the current folder. For "/a::/b" the entries start at 0, 3 and 4 and
    // give "/a", "." and "/b".
    auto dir = path.substr(start, end == std::string::npos ? end : end - start);
    auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + command.program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(Error::os(ENOENT));
}

namespace {

// The environment block: the inherited one without the engine's secrets,
// with the command's changes applied in order.
std::vector<std::string> build_environment(const Command& command) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (auto& [name, value] : command.inherited_entries()) {
    // For a name inherited twice the first value is kept, as emplace does not overwrite.
    if (vars.emplace(name, std::move(value)).second) order.push_back(std::move(name));
  }
  for (const auto& [name, value] : command.env) {
    if (value) {
      if (vars.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      // The name stays in `order`; the output loop skips names no longer in the map.
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order)
    if (auto it = vars.find(name); it != vars.end()) out.push_back(name + "=" + it->second);
  return out;
}

// One pipe: the end the child uses and the end the parent keeps.
struct PipePair {
  fs::UniqueFd child_end;
  fs::UniqueFd parent_end;
};

Result<PipePair> make_pipe(bool child_reads) {
  std::array<int, 2> fds{};
  // Both ends are close-on-exec, so another program started meanwhile does not keep them open. The
  // dup2 in the child gives its standard stream a copy without the flag.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(Error::last_os().context("cannot create a pipe"));
  fs::UniqueFd read_end(fds[0]), write_end(fds[1]);
  if (child_reads) return PipePair{std::move(read_end), std::move(write_end)};
  return PipePair{std::move(write_end), std::move(read_end)};
}

}  // namespace

Result<Child> spawn(const Command& command) {
  auto program = find_program(command);
  if (!program) return fail(program.error().context(fmt::format("cannot start {}", command.program)));

  ExecPlan plan;
  // These own the descriptors that the plan holds as plain numbers, so they must live until
  // fork_exec returns. The child's pipe ends then close with this frame; if the parent kept the
  // write end of an output pipe, its reader would never see the end of the stream.
  std::array<PipePair, 3> pipes;
  std::array<fs::UniqueFd, 3> memory;
  fs::UniqueFd null_in, null_out;
  const std::array<Stdio, 3> modes = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    auto i = static_cast<std::size_t>(fd);
    if (modes[i] == Stdio::null) {
      // Standard output and error share one write descriptor, opened on first use.
      auto& null = fd == 0 ? null_in : null_out;
      if (!null) null = fs::UniqueFd(::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!null) return fail(Error::last_os().context("cannot open /dev/null"));
      plan.stdio[i] = null.get();
    } else if (modes[i] == Stdio::pipe) {
      auto p = make_pipe(fd == 0);
      if (!p) return fail(std::move(p.error()));
      pipes[i] = std::move(*p);
      plan.stdio[i] = pipes[i].child_end.get();
    } else if (modes[i] == Stdio::memory) {
      memory[i] = fs::UniqueFd(::memfd_create(fd == 0 ? "stdin" : fd == 1 ? "stdout" : "stderr", MFD_CLOEXEC));
      if (!memory[i]) return fail(Error::last_os().context("cannot create a memory file"));
      plan.stdio[i] = memory[i].get();
    }
  }
  if (command.cwd) plan.cwd = command.cwd->c_str();
  plan.grouping = command.grouping;
  // Zero makes the child skip the parent-death request.
  plan.parent_death_signal = command.dies_with_engine ? command.death_signal : 0;

  std::vector<std::string> argv_store;
  // argv[0] is the name as the command gave it, while plan.path is the file found for it.
  argv_store.push_back(command.program);
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, because growing the vector could move its
  // strings. The environment below is built the same way.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = build_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  plan.path = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  // Returns once the exec has succeeded or failed, so a program that cannot be executed is an
  // error here and not an early exit of the child.
  auto pid = fork_exec(plan);
  if (!pid) return fail(pid.error().context(fmt::format("cannot start {}", command.program)));

  // Without a pidfd (old kernels) the child still works; waits then poll.
  fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  Child child(*pid, std::move(pidfd), command.kill_on_drop);
  // A memory file has no second end: parent and child share the same open file. For inherit and
  // null both choices are empty, and so is the child's member.
  child.stdin_pipe = std::move(memory[0] ? memory[0] : pipes[0].parent_end);
  child.stdout_pipe = std::move(memory[1] ? memory[1] : pipes[1].parent_end);
  child.stderr_pipe = std::move(memory[2] ? memory[2] : pipes[2].parent_end);
  return child;
}

}  // namespace tessarin::harness::process
