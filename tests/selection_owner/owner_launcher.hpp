// Plays the desktop automation tool for tests and the bench: starts the
// built selection-owner with the launch variables and the payload in a memory
// file passed as an inherited descriptor, and waits for its exit or for its
// record file.
//
// Header-only; an OwnerProcess belongs to the thread that started it and
// kills its child (SIGKILL) if it is still running when it goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"

namespace tessarin::test {

// The five launch variables of a launch that meets the contract.
inline std::map<std::string, std::string> owner_launch_env(const std::string& display, const std::string& nonce,
                                                           const std::filesystem::path& home) {
  return {{"QUINDESK_SELECTION_OWNER", "1"},
          {"QUINDESK_SELECTION_BUILD", "1.0.2:1"},
          {"QUINDESK_SELECTION_DISPLAY", display},
          {"QUINDESK_SELECTION_NONCE", nonce},
          {"QUINDESK_HOME", home.string()}};
}

struct OwnerLaunch {
  std::map<std::string, std::string> env;
  // Put in a memory file; its descriptor number goes into
  // QUINDESK_SELECTION_PAYLOAD_FD unless `env` sets that already.
  std::optional<std::string> payload;
  // Start the child as the leader of its own process group.
  bool group_leader = false;
};

class OwnerProcess {
public:
  static constexpr auto patience = std::chrono::seconds(60);

  explicit OwnerProcess(OwnerLaunch launch) {
    int payload_fd = -1;
    if (launch.payload) {
      payload_fd = ::memfd_create("payload", 0);
      std::string_view rest = *launch.payload;
      while (!rest.empty()) {
        const ssize_t n = ::write(payload_fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // The owner reopens the file, so this offset at the end must not matter.
      launch.env.try_emplace("QUINDESK_SELECTION_PAYLOAD_FD", std::to_string(payload_fd));
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : launch.env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = env::Environment::from_process().raw("TESSARIN_TEST_BIN_DIR").value_or(".") + "/selection-owner";
    char* argv[] = {program.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (launch.group_leader) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    start_ = std::chrono::steady_clock::now();
    if (::posix_spawn(&pid_, program.c_str(), nullptr, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    if (payload_fd >= 0) ::close(payload_fd);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;
  ~OwnerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point start_time() const { return start_; }

  // The exit code; -1 when it did not exit by itself within the patience.
  int wait_exit() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) return -1;
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) != pid_) return -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
  }

  // Waits until `file` exists in `folder` (made beforehand) or the owner
  // exits; tells whether the file is there.
  bool wait_for_file(const std::filesystem::path& folder, const std::string& file) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool found = false;
    while (!(found = std::filesystem::exists(folder / file))) {
      pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
      if (fds[1].revents) {
        found = std::filesystem::exists(folder / file);
        break;
      }
      char buf[4096];
      while (::read(watch, buf, sizeof buf) > 0) {
      }
    }
    ::close(watch);
    return found;
  }

  void kill_now() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
  }

private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tessarin::test
