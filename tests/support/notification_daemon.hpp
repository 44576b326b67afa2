// A private D-Bus session bus with the notification daemon of
// python3-dbusmock on it, whose log shows every Notify call (app name,
// summary, body), for tests of desktop banners. `missing_tools()` says which
// of notify-send, dbus-daemon and dbusmock the machine lacks.
//
// Header-only; one object per test, on the test's thread. The bus and the
// daemon are killed when it goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tessarin::test {

class NotificationDaemon {
public:
  // What of them is missing, or nullopt when all are there.
  static std::optional<std::string> missing_tools() {
    for (const char* tool : {"/usr/bin/notify-send", "/usr/bin/dbus-daemon"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed (scripts/setup installs it)";
    if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
      return "python3-dbusmock is not installed (scripts/setup installs it)";
    return std::nullopt;
  }

  // Starts both and waits (10 s at most) until the daemon answers.
  explicit NotificationDaemon(const std::filesystem::path& folder) : log_(folder / "notifications.log") {
    int out[2];
    if (::pipe(out) != 0) return;
    bus_ = start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, out[1]);
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
    if (address_.empty()) return;
    daemon_ = start({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "/usr/bin/python3", "-m", "dbusmock",
                     "--template", "notification_daemon", "-l", log_.string()},
                    -1);
    const std::string probe = "DBUS_SESSION_BUS_ADDRESS='" + address_ +
                              "' dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
                              "/org/freedesktop/Notifications org.freedesktop.Notifications.GetServerInformation "
                              ">/dev/null 2>&1";
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = std::system(probe.c_str()) == 0;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~NotificationDaemon() {
    for (pid_t pid : {daemon_, bus_})
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
  }
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (`limit` at most) for the daemon to log `text`.
  bool logged(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(50)) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log().find(text) != std::string::npos;
  }

private:
  static pid_t start(std::vector<std::string> argv, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::filesystem::path log_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  bool ready_ = false;
};

}  // namespace tessarin::test
