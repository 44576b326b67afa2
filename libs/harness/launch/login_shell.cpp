/*
 * Runs the user's login shell to learn its PATH and a few certificate, locale and agent variables,
 * for programs started later. Candidate shells are tried in order, each with one or two flag sets,
 * and each run's output is parsed until one yields a dump with a PATH. The process-wide result,
 * even none, is captured once and kept, and both the PATH lookup and the filling of a command's
 * variables read that copy. The capture blocks its caller, polling the shell within an overall and
 * a per-attempt limit.
 */
#include "harness/launch/login_shell.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/env/environment.hpp"
#include "base/log/log.hpp"
#include "harness/process/child.hpp"

namespace tessarin::harness::shell_env {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "tessarin_harness::shell_env::unix";
// The variables kept from a dump besides PATH, which the parser stores apart; any other name is
// dropped.
constexpr std::array<std::string_view, 9> taken_vars = {
    "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE", "SSH_AUTH_SOCK",
    "LANG",          "LC_ALL",       "LC_CTYPE",            "__MISE_DIFF"};
// Reading goes on while the buffer holds at most this many bytes, so the last chunk may carry it
// up to 8192 bytes past.
constexpr std::size_t output_cap = 2'097'151;

// None where the user has no entry, the lookup fails or the entry does not fit the buffer.
std::optional<std::string> user_db_shell() {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr)
    return std::nullopt;
  // Copied out, since `pw_shell` points into the local buffer.
  return std::string(found->pw_shell);
}

// Links are followed, and one execute bit of any class is enough: this does not ask whether the
// current user may run the file.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The shell's output so far, read without blocking: a daemon the shell
// started may hold the pipe open long after the shell is gone, so the
// attempt reads what is there at each look and closes the pipe when it ends.
struct Output {
  fs::UniqueFd pipe;
  std::string bytes;

  void read_available() {
    std::array<char, 8192> chunk{};
    while (pipe && bytes.size() <= output_cap) {
      auto n = ::read(pipe.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of file or a real error closes the pipe, which makes later calls do nothing; an empty
      // pipe (EAGAIN) leaves it open for the next look.
      if (n <= 0) {
        pipe.reset();
        return;
      }
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
};

void kill_and_reap(process::Child& child) {
  (void)child.kill();
  (void)child.wait_blocking();
}

// One run of one shell with one flag set, starting from `env`; the output
// it printed.
std::string run_attempt(const std::filesystem::path& shell, const std::vector<std::string>& flags,
                        const std::string& script, const env::Environment& env, rt::Duration limit,
                        const rt::Clock& clock) {
  process::Command cmd(shell.string(), env);
  cmd.args = flags;
  cmd.args.push_back(script);
  // An interactive shell that reads its input gets end of file at once instead of waiting.
  cmd.stdin_mode = process::Stdio::null;
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::null;
  // A session of its own: no controlling terminal, and its own group.
  cmd.grouping = process::Grouping::new_session;
  cmd.set_env("TESSARIN_RESOLVING_ENVIRONMENT", "1");
  cmd.set_env("TERM", "dumb");
  auto spawned = process::spawn(cmd);
  if (!spawned) return {};
  auto& child = *spawned;
  // Taken before the child is reaped. As the leader of its own session the shell's pid is also its
  // group's id, which the kill at the limit relies on.
  pid_t group = *child.pid();

  Output output{std::move(child.stdout_pipe), {}};
  if (output.pipe) {
    const int status_flags = ::fcntl(output.pipe.get(), F_GETFL);
    // A pipe that cannot be made non-blocking is given up, because a blocking read could hold the
    // loop past its limit.
    if (status_flags < 0 || ::fcntl(output.pipe.get(), F_SETFL, status_flags | O_NONBLOCK) != 0) output.pipe.reset();
  }

  auto start = clock.now();
  std::size_t looked_at = 0;
  std::optional<rt::Instant> exited_at;
  for (;;) {
    {
      output.read_available();
      // Steps back by a marker's length, so that a marker split between two reads is found: with
      // 100 bytes searched and a marker of 20, the search resumes at 80.
      std::size_t from = looked_at >= end_marker.size() ? looked_at - end_marker.size() : 0;
      bool found = output.bytes.find(end_marker, from) != std::string::npos;
      looked_at = output.bytes.size();
      if (found) {
        // Once the marker is in, the shell's exit is not awaited; a shell already seen to exit
        // must not be killed or reaped again.
        if (!exited_at) kill_and_reap(child);
        return std::move(output.bytes);
      }
    }
    if (exited_at) {
      // After the shell's exit its output may still be arriving, so the loop looks for the marker
      // 250 ms longer, even where that passes `limit`.
      if (clock.now() - *exited_at >= 250ms) break;
    } else {
      auto exited = child.try_wait();
      if (!exited) {
        kill_and_reap(child);
        break;
      }
      if (*exited) {
        exited_at = clock.now();
      } else if (clock.now() - start >= limit) {
        ::kill(-group, SIGKILL);
        kill_and_reap(child);
        break;
      }
    }
    clock.sleep_blocking(20ms);
  }
  // Takes what came since the last look. Without the end marker the parser rejects this text, and
  // the caller goes on to the next flag set.
  output.read_available();
  return std::move(output.bytes);
}

// Flag sets in the order tried. The interactive login run comes first because it also reads the
// startup files meant for interactive shells; the plainer run follows where that gave no dump.
std::vector<std::vector<std::string>> flag_sets(std::string_view name) {
  if (name == "csh" || name == "tcsh") return {{"-c"}};
  if (name == "fish") return {{"-l", "-c"}, {"-c"}};
  return {{"-l", "-i", "-c"}, {"-l", "-c"}};
}

std::string script_for(std::string_view name) {
  // Nushell prints with `print`, and `^` makes it run the external `env` program.
  if (name == "nu")
    return "print '" + std::string(begin_marker) + "'; ^env; print '" + std::string(end_marker) + "'";
  return "echo " + std::string(begin_marker) + "; env; echo " + std::string(end_marker);
}

}  // namespace

// Keeps the order of preference and drops repeats by exact text: with "/bin/bash" as `shell_var`
// and no `user_db`, the order is bash, zsh, sh, less those that are not executable files.
std::vector<std::filesystem::path> login_shell_candidates(std::optional<std::string> shell_var,
                                                          std::optional<std::string> user_db) {
  std::vector<std::string> raw;
  if (shell_var && !shell_var->empty()) raw.push_back(*shell_var);
  if (user_db && !user_db->empty()) raw.push_back(*user_db);
  raw.insert(raw.end(), {"/bin/zsh", "/bin/bash", "/bin/sh"});
  std::vector<std::filesystem::path> out;
  std::vector<std::string> seen;
  for (const auto& candidate : raw) {
    if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
    seen.push_back(candidate);
    std::filesystem::path p(candidate);
    auto name = p.filename().string();
    if (name == "false" || name == "nologin") continue;
    if (is_executable_file(p)) out.push_back(p);
  }
  return out;
}

std::optional<LoginShellEnv> parse_env_dump(std::string_view output) {
  if (output.size() < begin_marker.size()) return std::nullopt;
  // The last begin marker counts, so whatever startup files printed before it is ignored.
  auto begin = output.rfind(begin_marker);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += begin_marker.size();
  auto end = output.find(end_marker, begin);
  if (end == std::string_view::npos) return std::nullopt;
  auto dump = output.substr(begin, end - begin);
  LoginShellEnv env;
  bool have_path = false;
  std::size_t start = 0;
  for (;;) {
    auto nl = dump.find('\n', start);
    auto line = dump.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    // Splits at the first "=", so a value may hold more of them. Lines without a name and value
    // are skipped, among them the empty one left by the marker's own newline.
    if (!line.empty() && eq != std::string_view::npos && eq + 1 < line.size()) {
      auto name = line.substr(0, eq);
      auto value = line.substr(eq + 1);
      if (name == "PATH") {
        // The first PATH wins, as does the first entry of each variable taken below.
        if (!have_path) {
          env.path = std::string(value);
          have_path = true;
        }
      } else if (std::find(taken_vars.begin(), taken_vars.end(), name) != taken_vars.end() &&
                 std::none_of(env.vars.begin(), env.vars.end(), [&](const auto& v) { return v.first == name; })) {
        env.vars.emplace_back(std::string(name), std::string(value));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A dump without a PATH counts as a failed attempt, whatever else it held.
  if (!have_path) return std::nullopt;
  return env;
}

std::optional<LoginShellEnv> capture_with(const std::vector<std::filesystem::path>& shells, const env::Environment& env,
                                          const rt::Clock& clock, CaptureLimits limits) {
  auto deadline = clock.now() + limits.overall;
  for (const auto& shell : shells) {
    if (clock.now() >= deadline) break;
    auto name = shell.filename().string();
    auto script = script_for(name);
    bool out_of_time = false;
    for (const auto& flags : flag_sets(name)) {
      auto left = deadline - clock.now();
      if (left <= rt::Duration::zero()) {
        out_of_time = true;
        break;
      }
      // The overall deadline caps each attempt: with 2 s left and 5 s allowed per attempt, the
      // shell gets 2 s.
      auto limit = std::min<rt::Duration>(left, limits.per_attempt);
      if (auto dump = parse_env_dump(run_attempt(shell, flags, script, env, limit, clock))) return dump;
    }
    LOG_DEBUG(log_target, "login shell produced no environment", {"shell", shell.string()});
    if (out_of_time) break;
  }
  return std::nullopt;
}

std::optional<LoginShellEnv> capture_login_shell_env(const env::Environment& env, const rt::Clock& clock) {
  if (env.non_empty("TESSARIN_NO_LOGIN_SHELL")) return std::nullopt;
  return capture_with(login_shell_candidates(env.raw("SHELL"), user_db_shell()), env, clock);
}

// The first caller's `env` decides the result for the whole process; later ones are ignored, and a
// failed capture is not retried.
const std::optional<LoginShellEnv>& login_env(const env::Environment& env) {
  // A function-local static: computed once, concurrent callers wait. Every
  // program search reaches it first-come, so no owner's clock times it.
  static const std::optional<LoginShellEnv> captured = capture_login_shell_env(env, rt::system_clock());
  return captured;
}

std::optional<std::string> login_path(const env::Environment& env) {
  const auto& login = login_env(env);
  if (!login) return std::nullopt;
  return login->path;
}

// Fills gaps only: a non-empty value in `env` or one already set on the command wins over the
// login shell's. PATH is not among these variables and is had through `login_path`.
void apply_login_vars_from(const std::optional<LoginShellEnv>& login, process::Command& command,
                           const env::Environment& env) {
  if (!login) return;
  for (const auto& [name, value] : login->vars) {
    if (value.empty()) continue;
    if (env.non_empty(name)) continue;
    if (command.sets_env(name)) continue;
    command.set_env(name, value);
  }
}

void apply_login_vars(process::Command& command, const env::Environment& env) {
  apply_login_vars_from(login_env(env), command, env);
}

}  // namespace tessarin::harness::shell_env
