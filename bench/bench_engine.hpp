// The engine program as the benchmarks that drive it over loopback start
// it (the launcher of support/engine_process.hpp): in a folder of its own
// (HOME inside it, an ephemeral port, its output in engine.out), stopped
// with SIGTERM when the object goes. Also the small helpers those
// benchmarks share. For one thread.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "support/engine_process.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::bench {

// The engines of the benchmark that are still running (see Engine).
inline std::vector<pid_t>& running_engines() {
  static std::vector<pid_t> pids;
  return pids;
}

// Says what went wrong, named by the benchmark, and ends it. The exit runs
// no Engine's destructor, so the engines still running are stopped here: one
// left behind would go on loading the machine under every later run.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  for (pid_t pid : running_engines()) ::kill(pid, SIGTERM);
  std::exit(1);
}

// A file's whole text; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) { return test::engine_file_text(p); }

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

// The program started in `folder` (with `env` added to its environment),
// its output in engine.out; SIGTERM stops it when the object goes, unless it
// has ended.
struct Engine {
  std::filesystem::path dir;
  test::EngineProcess process;

  Engine(const std::filesystem::path& program, std::filesystem::path folder,
         const std::map<std::string, std::string>& env = {})
      : dir(std::move(folder)),
        process(program, {}, environment(made_home(dir), env), dir / "engine.out", dir / "engine.out", SIGTERM) {
    if (!process.started()) die("cannot start " + program.string());
    running_engines().push_back(process.pid());
  }
  ~Engine() { std::erase(running_engines(), process.pid()); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // The port it listens on, from its log (30 s at most).
  std::uint16_t port() {
    if (auto listening = process.wait_for_port(std::chrono::seconds(30))) return *listening;
    die("the engine never listened:\n" + slurp(dir / "engine.out"));
  }
  std::filesystem::path data() const { return dir / "home" / ".tessarin"; }
  // A client with the engine's token, once the engine answers; `id` is the
  // next call id and moves past the ones used here.
  std::unique_ptr<test::RpcClient> connect(std::uint64_t& id) {
    return test::connect_when_ready(port(), data(), [](const std::string& what) { die(what); }, id);
  }
  // After StopEngine: waits for it to end (5 s at most).
  void wait_stopped() { (void)process.wait_for(std::chrono::seconds(5)); }

private:
  static std::map<std::string, std::string> environment(const std::filesystem::path& home,
                                                        const std::map<std::string, std::string>& added) {
    auto env = test::engine_environment(home);
    for (const auto& [name, value] : added) env[name] = value;
    return env;
  }
  static std::filesystem::path made_home(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "home");
    return dir / "home";
  }
};

// A terminal opened with OpenTerminal in `cwd`, 80 columns by 24 rows: its
// id. `id` is the next call id.
inline std::string open_terminal(test::RpcClient& client, std::uint64_t& id, const std::filesystem::path& cwd) {
  auto opened = client.call(id++, "OpenTerminal", R"({"chatId":"bench","cwd":")" + cwd.string() + R"(","cols":80,"rows":24})");
  auto reply = json::parse(opened);
  if (!reply || !reply->is_object() || !reply->find("id")) die("OpenTerminal: " + opened);
  return std::string(reply->find("id")->as_string());
}

}  // namespace tessarin::bench
