#include "engine/lifetime/restart.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>

extern char** environ;

#include "base/fs/descriptors.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::engine {

std::filesystem::path relaunch_path(const std::filesystem::path& exe, const InstallLayout& layout) {
  auto name = exe.filename();
  if (auto* m = std::get_if<ManagedInstall>(&layout)) return m->root / "current" / name;
  if (auto* b = std::get_if<AppBundle>(&layout)) return b->bundle / "Contents" / "MacOS" / name;
  return exe;
}

std::vector<std::string> current_args() {
  auto all = fs::read_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

namespace {

// What the replacement tells the engine when it cannot start: errno.
[[noreturn]] void fail_in_child(int report_fd) {
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Runs in the forked child, with the engine's threads gone: system calls
// only, then the exec.
[[noreturn]] void exec_replacement(const char* program, char* const* argv, const sigset_t& mask, int report_fd) {
  // A new session: the replacement leaves this engine's process group and
  // terminal behind.
  if (::setsid() < 0) fail_in_child(report_fd);
  for (int fd = 0; fd <= 2; ++fd) {
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) fail_in_child(report_fd);
    if (null != fd) {
      if (::dup2(null, fd) < 0) fail_in_child(report_fd);
      ::close(null);
    }
  }
  // The restart hands nothing over: the replacement takes the engine lock
  // and binds the port itself once this engine has let go of them, and a
  // copy of either held by it would keep them from it. Asio's sockets are
  // not close-on-exec, and another thread may have opened a descriptor
  // just now. The report pipe closes itself on exec.
  if (!fs::close_descriptors_from_3(report_fd)) fail_in_child(report_fd);
  // The engine's handlers are not the replacement's; what it ignores stays
  // ignored, as a spawn leaves it.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      (void)::sigaction(sig, &dfl, nullptr);
    }
  }
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execve(program, argv, environ);
  fail_in_child(report_fd);
}

}  // namespace

Result<void> restart_engine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = program.string();
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(Error::last_os());
  fs::UniqueFd report_read(fds[0]), report_write(fds[1]);
  // Above the standard streams, which the child replaces.
  if (report_write.get() < 3) {
    fs::UniqueFd moved(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return std::unexpected(Error::last_os());
    report_write = std::move(moved);
  }

  // The replacement is a grandchild: the child in between ends at once and
  // is reaped here, so the replacement is init's to reap, and nothing of
  // this engine waits for it while it runs on after the stop. Signals stay
  // blocked from the fork to the exec, so none of the engine's handlers runs
  // in either.
  sigset_t all, mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mask);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t replacement = ::fork();
    if (replacement < 0) fail_in_child(report_write.get());
    if (replacement == 0) exec_replacement(prog.c_str(), argv.data(), mask, report_write.get());
    ::_exit(0);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (middle < 0) return std::unexpected(Error::os(fork_error));
  report_write.reset();

  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Nothing to read: the exec closed the pipe.
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(Error::os(error));
  if (got != 0) return std::unexpected(Error("the replacement ended before it could start"));
  return {};
}

namespace {
std::mutex hook_mutex;
RestartHook& hook_cell() {
  static RestartHook hook;
  return hook;
}
}  // namespace

bool install_restart_hook(RestartHook hook) {
  std::lock_guard lock(hook_mutex);
  if (hook_cell()) return false;
  hook_cell() = std::move(hook);
  return true;
}

bool restart_hook_installed() {
  std::lock_guard lock(hook_mutex);
  return static_cast<bool>(hook_cell());
}

std::optional<Error> run_restart_hook() {
  RestartHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = hook_cell();
  }
  if (!hook) return Error("no restart hook installed");
  return hook();
}

}  // namespace tessarin::engine
