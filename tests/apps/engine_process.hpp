// Starting the built tessarin-engine program from a test: its own data
// folder, HOME and port, with its standard output and error in files.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/rpc_client.hpp"
#include "support/temp_dir.hpp"

#include "base/env/environment.hpp"

namespace tessarin::apps::testing {

inline std::filesystem::path engine_binary() {
  return std::filesystem::path(env::Environment::from_process().raw("TESSARIN_TEST_BIN_DIR").value_or(".")) /
         "tessarin-engine";
}

inline std::string slurp(const std::filesystem::path& p) { return ::tessarin::test::read_file(p); }

using ::tessarin::test::TempDir;

// One run of the program. The environment is exactly `env` (nothing is
// inherited), so each test decides HOME and the data folder.
class EngineProcess {
public:
  EngineProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                const std::filesystem::path& out_dir)
      : out_(out_dir / "stdout.txt"), err_(out_dir / "stderr.txt") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto program = engine_binary().string();
    std::vector<std::string> argv_s{program};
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
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << program << " (set TESSARIN_TEST_BIN_DIR)";
    }
  }
  ~EngineProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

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
  // The port from the "IPC server listening" line, once it is logged.
  std::optional<std::uint16_t> wait_for_port(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    static const std::regex line("IPC server listening port=(\\d+)");
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      auto text = out();
      if (std::regex_search(text, m, line)) return static_cast<std::uint16_t>(std::stoi(m[1].str()));
      if (wait_for(std::chrono::milliseconds(0))) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A folder with HOME and the data folder of one engine.
struct EngineHome {
  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".tessarin";
  EngineHome() { std::filesystem::create_directories(home); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.string()}, {"TESSARIN_IPC_PORT", "0"}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
  }
};

// A client of a started engine with its token, once the engine answers (it
// is assembled after its port opens); none when it never listened.
inline std::unique_ptr<::tessarin::test::RpcClient> connect_when_ready(EngineProcess& engine, const EngineHome& home) {
  auto port = engine.wait_for_port();
  if (!port) return nullptr;
  auto token = slurp(home.data / "ipc-token");
  if (!token.empty() && token.back() == '\n') token.pop_back();
  auto client = std::make_unique<::tessarin::test::RpcClient>(*port, token);
  client->on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  for (int i = 0; i < 300 && client->call(1'000'000 + i, "EngineReady", "null") != R"({"ready":true})"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return client;
}

// One engine started in its own home with a client connected, for tests
// that talk to it as the window does. `env` may be changed before start().
struct RunningEngine {
  EngineHome home;
  std::map<std::string, std::string> env = home.env();
  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<::tessarin::test::RpcClient> client;
  std::string device;
  std::uint64_t next_id = 10;

  void start() {
    engine = std::make_unique<EngineProcess>(std::vector<std::string>{}, env, home.dir.path());
    client = connect_when_ready(*engine, home);
    ASSERT_TRUE(client) << engine->out() << engine->err();
    device = slurp(home.data / "device-id");
  }
  void stop() {
    client->send(next_id++, "StopEngine", "null");
    EXPECT_TRUE(engine->wait_for(std::chrono::seconds(60))) << "the engine did not stop";
    client.reset();
  }
  std::string call(std::string_view method, const std::string& params) {
    return client->call(next_id++, method, params);
  }
};

}  // namespace tessarin::apps::testing
