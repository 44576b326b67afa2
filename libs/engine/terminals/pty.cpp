#include "engine/terminals/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/fs/descriptors.hpp"

namespace tessarin::engine::terminals {

namespace {

std::string os_text(int errnum) { return Error::os(errnum).message(); }

// The child, between fork and exec: only async-signal-safe calls. A failure
// writes its errno into `report` (closed on exec) and ends the child.
[[noreturn]] void run_child(int slave, int report, const char* cwd, const char* program, char* const* argv,
                            char* const* envp) {
  // The engine's signal mask and ignored signals are not the shell's.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  int err = 0;
  if (login_tty(slave) != 0) err = errno;
  // The shell gets its terminal and nothing else of the engine: a shell
  // holding the RPC listener or a connection keeps the port after the
  // engine is gone. The report pipe closes itself on exec.
  else if (!fs::close_descriptors_from_3(report)) err = errno;
  else if (::chdir(cwd) != 0) err = errno;
  else {
    ::execve(program, argv, envp);
    err = errno;
  }
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

TerminalSize clamp_size(std::uint16_t cols, std::uint16_t rows) {
  return {std::clamp<std::uint16_t>(cols, 2, 500), std::clamp<std::uint16_t>(rows, 1, 300)};
}

Result<void> resize_pty(int master, TerminalSize size) {
  winsize ws{.ws_row = size.rows, .ws_col = size.cols, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail("Terminal resize failed: " + os_text(errno));
  return {};
}

Result<PtyProcess> spawn_in_pty(const PtyCommand& command, std::string_view name) {
  auto pty_failure = [](int errnum) { return fail("could not open a pty: " + os_text(errnum)); };
  fs::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return pty_failure(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return pty_failure(errno);
  char slave_name[128];
  if (int rc = ::ptsname_r(master.get(), slave_name, sizeof slave_name); rc != 0) return pty_failure(rc);
  fs::UniqueFd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return pty_failure(errno);
  if (auto sized = resize_pty(master.get(), command.size); !sized) return pty_failure(errno);

  // Everything the child reads is made before the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = command.cwd.string();

  auto spawn_failure = [&](int errnum) { return fail("could not spawn " + std::string(name) + ": " + os_text(errnum)); };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_failure(errno);
  fs::UniqueFd report_read(report[0]);
  fs::UniqueFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return spawn_failure(errno);
  if (pid == 0) run_child(slave.get(), report_write.get(), cwd.c_str(), command.program.c_str(), argv.data(), envp.data());

  slave.reset();
  report_write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return spawn_failure(child_errno);
  }
  PtyProcess process;
  process.master = std::move(master);
  process.pid = pid;
  process.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return process;
}

}  // namespace tessarin::engine::terminals
