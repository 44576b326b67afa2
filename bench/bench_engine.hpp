// The engine program as the benchmarks that drive it over loopback start
// it: in a folder of its own (HOME inside it, an ephemeral port, its output
// in engine.out), stopped with SIGTERM when the object goes. Also the small
// helpers those benchmarks share. For one thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/rpc_client.hpp"

namespace tessarin::bench {

// Says what went wrong, named by the benchmark, and ends it.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The engine program: the first argument that is no flag, else
// tessarin-engine beside the benchmark.
inline std::filesystem::path engine_program(int argc, char** argv) {
  std::filesystem::path program = std::filesystem::path(argv[0]).parent_path() / "tessarin-engine";
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') program = argv[i];
  return program;
}

// A new temporary folder named after `prefix`.
inline std::filesystem::path temp_folder(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(name.data())) die("no temporary folder");
  return name;
}

struct Engine {
  std::filesystem::path dir;
  pid_t pid = -1;

  Engine(const std::filesystem::path& program, std::filesystem::path folder) : dir(std::move(folder)) {
    std::filesystem::create_directories(dir / "home");
    std::vector<std::string> env_text = {"HOME=" + (dir / "home").string(), "TESSARIN_IPC_PORT=0", "NO_COLOR=1",
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out = (dir / "engine.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string program_text = program.string();
    char* argv[] = {program_text.data(), nullptr};
    if (posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, env.data()) != 0)
      die("cannot start " + program_text);
    posix_spawn_file_actions_destroy(&actions);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The port it listens on, from its log (30 s at most).
  std::uint16_t port() const {
    static const std::regex line("IPC server listening port=(\\d+)");
    for (int i = 0; i < 3000; ++i) {
      std::smatch m;
      const auto text = slurp(dir / "engine.out");
      if (std::regex_search(text, m, line)) return static_cast<std::uint16_t>(std::stoi(m[1].str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("the engine never listened:\n" + slurp(dir / "engine.out"));
  }
  std::filesystem::path data() const { return dir / "home" / ".tessarin"; }
  // A client with the engine's token, once the engine answers; `id` is the
  // next call id and moves past the ones used here.
  std::unique_ptr<test::RpcClient> connect(std::uint64_t& id) const {
    const auto listening = port();
    auto token = slurp(data() / "ipc-token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    auto client = std::make_unique<test::RpcClient>(listening, token);
    client->on_failure = [](const std::string& what) { die(what); };
    for (int i = 0; i < 500 && client->call(id++, "EngineReady", "null") != R"({"ready":true})"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return client;
  }
  // Peak resident memory so far, in MiB.
  double peak_rss_mb() const {
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
};

}  // namespace tessarin::bench
