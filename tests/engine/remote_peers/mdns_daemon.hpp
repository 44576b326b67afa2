// A private mDNS daemon for the local-network tests: a veth interface in
// the test's own network namespace, a private system D-Bus and avahi-daemon
// on it, and avahi-publish for the advertisements. `skip_reason` says why
// it could not start (not root, not in a namespace of its own, programs
// missing); the test then skips with it.
//
// Header-only; one object per test, on the test's thread. Everything it
// started is killed when it goes.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessarin::engine::remote_peers::testing {

class MdnsDaemon {
public:
  std::string skip_reason;

  // Which of the daemons' programs is missing, or nullopt.
  static std::optional<std::string> missing_tools() {
    for (const char* p : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish"})
      if (::access(p, X_OK) != 0) return std::string(p) + " is not installed (scripts/setup installs it)";
    return std::nullopt;
  }

  explicit MdnsDaemon(const std::filesystem::path& folder) : folder_(folder) {
    // One daemon at a time on the machine: avahi-daemon keeps a fixed pid
    // file, and a second test's veth would break the first's namespace check.
    lock_fd_ = ::open("/tmp/tessarin-mdns-daemon.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) (void)::flock(lock_fd_, LOCK_EX);
    if (auto missing = missing_tools()) {
      skip_reason = *missing;
      return;
    }
    if (::getuid() != 0) {
      skip_reason = "needs root in a network namespace of its own (scripts/isolate)";
      return;
    }
    // Only in a namespace that holds nothing but loopback: never on the host's own network.
    if (auto* names = ::if_nameindex()) {
      bool only_loopback = true;
      for (auto* n = names; n->if_index != 0; ++n) only_loopback = only_loopback && std::string(n->if_name) == "lo";
      ::if_freenameindex(names);
      if (!only_loopback) {
        skip_reason = "not in a network namespace of its own (run it through scripts/isolate)";
        return;
      }
    }
    if (!run({ip(), "link", "add", "mdns0", "type", "veth", "peer", "name", "mdns1"}) ||
        !run({ip(), "link", "set", "mdns1", "up"}) || !run({ip(), "link", "set", "mdns0", "multicast", "on", "up"}) ||
        !run({ip(), "addr", "add", "10.99.0.1/24", "dev", "mdns0"})) {
      skip_reason = "cannot make a veth interface";
      return;
    }
    const auto bus = folder_ / "bus";
    std::ofstream(folder_ / "bus.conf")
        << "<busconfig><type>system</type><listen>unix:path=" << bus.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_type=\"method_call\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
           "</busconfig>\n";
    std::ofstream(folder_ / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=mdns0\n"
                                             "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                             "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    address_ = "unix:path=" + bus.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    pids_.push_back(start({"/usr/bin/dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(), "--nofork"},
                          folder_ / "bus.log"));
    for (int i = 0; i < 50 && !std::filesystem::exists(bus); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pids_.push_back(start({"/usr/sbin/avahi-daemon", "-f", (folder_ / "avahi.conf").string(), "--no-drop-root",
                           "--no-chroot", "--no-rlimits"},
                          folder_ / "avahi.log"));
    for (int i = 0; i < 100; ++i) {
      if (log().find("Server startup complete") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    skip_reason = "avahi-daemon did not start: " + log();
  }
  ~MdnsDaemon() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
    if (!address_.empty()) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    (void)run({ip(), "link", "del", "mdns0"});
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  MdnsDaemon(const MdnsDaemon&) = delete;
  MdnsDaemon& operator=(const MdnsDaemon&) = delete;

  // avahi-publish -s NAME _tessarin._tcp PORT TXT...; kill it with withdraw().
  pid_t publish(const std::string& name, int port, const std::vector<std::string>& txt) {
    std::vector<std::string> argv = {"/usr/bin/avahi-publish", "-s", name, "_tessarin._tcp", std::to_string(port)};
    argv.insert(argv.end(), txt.begin(), txt.end());
    auto pid = start(argv, folder_ / ("publish-" + name + ".log"));
    pids_.push_back(pid);
    return pid;
  }
  void withdraw(pid_t pid) {
    stop(pid);
    std::erase(pids_, pid);
  }
  const std::string& bus_address() const { return address_; }
  std::string log() const {
    std::ifstream in(folder_ / "avahi.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

private:
  int lock_fd_ = -1;
  static std::string ip() { return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/usr/bin/ip"; }
  static std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }
  static pid_t start(std::vector<std::string> argv, const std::filesystem::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = pointers(argv);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static bool run(std::vector<std::string> argv) {
    auto pid = start(std::move(argv), "/dev/null");
    if (pid <= 0) return false;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }

  std::filesystem::path folder_;
  std::string address_;
  std::vector<pid_t> pids_;
};

}  // namespace tessarin::engine::remote_peers::testing
