// Running an outside program to its end with a clean environment, optional
// standard input, and its standard output captured: for the real clients a
// test drives (xclip, xsel, xauth). A program that outlives the patience is
// killed, so a hung peer fails the test instead of stalling it. A program
// that leaves a daemon behind (xclip -i) runs with `capture` off: its output
// goes to /dev/null, so the wait ends with the program itself. `cwd`, when
// given, is the folder it runs in.
//
// Header-only, one call per program, on the calling thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessarin::test {

struct CapturedRun {
  int exit_code = -1;  // -1: did not end within the patience (killed)
  std::string out;
};

// The program's full path when it is in one of the usual folders.
inline std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

inline CapturedRun run_captured(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                const std::optional<std::string>& input = std::nullopt,
                                std::chrono::milliseconds patience = std::chrono::seconds(60), bool capture = true,
                                const std::optional<std::string>& cwd = std::nullopt) {
  // A program that stops reading its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  CapturedRun result;
  int out_pipe[2];
  int in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture)
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, owned.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(in_pipe[1]);
    return result;
  }
  std::string_view pending_input = input ? std::string_view(*input) : std::string_view();
  int in_fd = in_pipe[1];
  if (pending_input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool killed = false;
  char buf[65536];
  int out_fd = out_pipe[0];
  while (out_fd >= 0 || in_fd >= 0) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_fd, pending_input.data(), pending_input.size());
      if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) pending_input = {};
      if (pending_input.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (out_fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n <= 0)
        out_fd = -1;
      else
        result.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tessarin::test
