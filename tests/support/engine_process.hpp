// The built tessarin-engine program run as a child, the way the tests and
// the benchmarks that drive it over loopback start it: exactly the
// environment given (nothing inherited but the sanitizers' settings), its
// standard output and error in files, its port read from its log, and a
// window's client once it answers.
//
// Header-only and free of any test framework (the benchmarks use it too):
// a failure to start is reported by started(), a client's failures go to
// the `on_failure` its caller gives. An object is used by one thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/fs/read_file.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::test {

// A loopback port that nothing holds right now (the caller runs in its own
// network namespace, so nothing else takes it meanwhile).
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file's whole text; "" when it cannot be read (not written yet).
inline std::string engine_file_text(const std::filesystem::path& path) { return fs::read_file(path).value_or(""); }

// The environment of an engine whose HOME is `home`: an ephemeral port, no
// colours, the system's programs only.
inline std::map<std::string, std::string> engine_environment(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"TESSARIN_IPC_PORT", "0"}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
}

// One run of the program. Standard input is /dev/null; `out` and `err` may
// be the same file (the error output is then appended to it). When the
// object goes, a child still running gets `stop_signal` and is waited for.
class EngineProcess {
public:
  EngineProcess(const std::filesystem::path& program, std::vector<std::string> args,
                std::map<std::string, std::string> env, std::filesystem::path out, std::filesystem::path err,
                int stop_signal = SIGKILL)
      : out_(std::move(out)), err_(std::move(err)), stop_signal_(stop_signal) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(),
                                     O_WRONLY | O_CREAT | (err_ == out_ ? O_APPEND : O_TRUNC), 0600);
    // Nothing else of the test's goes along: an engine holding a socket
    // the test's fake service accepted earlier kept that connection open
    // after the fake closed it, and the engine at its other end never saw
    // the drop.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const auto program_text = program.string();
    std::vector<std::string> argv_s{program_text};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Keep the sanitizers' settings so that their reports stay readable.
    const auto process = env::Environment::from_process();
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (auto v = process.raw(keep); v && !env.count(keep)) env[keep] = std::move(*v);
    std::vector<std::string> env_s;
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~EngineProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, stop_signal_);
      wait();
    }
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return engine_file_text(out_); }
  std::string err() const { return engine_file_text(err_); }

  // The exit status (or 128 + signal); waits without limit.
  int wait() {
    if (pid_ <= 0) return -1;
    if (!status_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return *status_;
  }
  // The exit status if the process ends within `limit` (a guard against a
  // hung engine, not a speed check).
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      auto r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
  }
  // The port from the "IPC server listening" line of its standard output,
  // once it is logged (looked for every `poll`); none when it ends first or
  // `limit` passes. A sanitized engine on a machine running many tests at
  // once can take half a minute to get there.
  std::optional<std::uint16_t> wait_for_port(std::chrono::milliseconds limit = std::chrono::seconds(90),
                                             std::chrono::microseconds poll = std::chrono::milliseconds(2)) {
    static const std::regex line("IPC server listening port=(\\d+)");
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      auto text = out();
      if (std::regex_search(text, m, line)) return static_cast<std::uint16_t>(std::stoi(m[1].str()));
      if (wait_for(std::chrono::milliseconds(0))) return std::nullopt;
      std::this_thread::sleep_for(poll);
    }
    return std::nullopt;
  }
  // Peak resident memory so far, in MiB.
  double peak_rss_mb() const {
    std::istringstream status(engine_file_text("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

private:
  std::filesystem::path out_, err_;
  int stop_signal_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether an engine on `port` answers a window's upgrade with `token` within
// `limit`: a listener that takes connections and never answers them (one
// that a process holds without serving it) is told from a serving engine
// without hanging the test.
inline bool upgrade_answered(std::uint16_t port, std::string token, std::chrono::milliseconds limit) {
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
        token + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[64];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 101");
}

// A client of the engine listening on `port`, with the token of its data
// folder `data`, once the engine answers EngineReady (it is assembled after
// its port opens; a minute at most, as a sanitized engine among many tests
// at once can be slow to assemble). `id` is the next call id and moves past the
// ones used here.
inline std::unique_ptr<RpcClient> connect_when_ready(std::uint16_t port, const std::filesystem::path& data,
                                                     std::function<void(const std::string&)> on_failure,
                                                     std::uint64_t& id) {
  auto token = engine_file_text(data / "ipc-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  auto client = std::make_unique<RpcClient>(port, token);
  client->on_failure = std::move(on_failure);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (client->call(id++, "EngineReady", "null") != R"({"ready":true})" &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return client;
}

}  // namespace tessarin::test
