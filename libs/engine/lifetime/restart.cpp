#include "engine/lifetime/restart.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

#include "base/fs/read_file.hpp"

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

Result<void> restart_engine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A new session: the replacement leaves this engine's process group and
  // terminal behind.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  std::string prog = program.string();
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error::os(rc));
  try {
    std::thread([pid] {
      pthread_setname_np(pthread_self(), "engine-reaper");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a reaper the child is left to be collected at exit.
  }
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
