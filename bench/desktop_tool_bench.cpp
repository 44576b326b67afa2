// ComputerUseDesktop {"command":"status"} through the real engine with a
// desktop tool that answers at once, beside spawning the same tool directly
// (posix_spawn, read its output, wait) in the same run. The difference is
// what the gate, the checks, the run and the round trip cost.
//
// Prints its figures last as one JSON line: call_p50_ms, call_p99_ms,
// direct_p50_ms, overhead_p50_ms.
//
//   desktop_tool_bench [--calls=300] [ENGINE_PROGRAM]
//
// Target (Release): overhead_p50_ms at most 5 (noticing the tool's exit must
// not wait out the 15 ms stop-check slice).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_engine.hpp"
#include "bench_flags.hpp"

extern char** environ;

namespace {

using namespace tessarin;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One direct run of the tool: its output read to the end, then reaped.
void run_directly(const std::string& tool) {
  int out[2];
  if (::pipe(out) != 0) bench::die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string arg0 = tool, arg1 = "status";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ) != 0) bench::die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buf[4096];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto calls = static_cast<int>(bench::flag(argc, argv, "--calls", 300));
  const auto dir = bench::temp_folder("desktop-tool-bench");
  const auto tool = (dir / "quindesk").string();
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\necho '{\"ok\":true,\"data\":{\"version\":\"bench\"}}'\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

  bench::Engine engine(bench::engine_program(argc, argv), dir / "engine", {{"TESSARIN_QUINDESK", tool}});
  std::uint64_t id = 1;
  auto client = engine.connect(id);
  if (client->call(id++, "SetComputerUseEnabled", R"({"enabled":true})").find(R"("enabled":true)") == std::string::npos)
    bench::die("computer use did not turn on");
  const std::string params = R"({"caller":"bench","request":{"command":"status"}})";
  for (int i = 0; i < 10; ++i) client->call(id++, "ComputerUseDesktop", params);

  std::vector<double> call_ms, direct_ms;
  for (int i = 0; i < calls; ++i) {
    // Interleaved, so both sides meet the same machine load.
    auto start = Clock::now();
    auto reply = client->call(id++, "ComputerUseDesktop", params);
    call_ms.push_back(ms(Clock::now() - start));
    if (reply.find(R"("tree")") == std::string::npos) bench::die("unexpected reply: " + reply);
    start = Clock::now();
    run_directly(tool);
    direct_ms.push_back(ms(Clock::now() - start));
  }
  const double call_p50 = percentile(call_ms, 0.5), direct_p50 = percentile(direct_ms, 0.5);
  std::printf("{\"call_p50_ms\":%.3f,\"call_p99_ms\":%.3f,\"direct_p50_ms\":%.3f,\"overhead_p50_ms\":%.3f}\n", call_p50,
              percentile(call_ms, 0.99), direct_p50, call_p50 - direct_p50);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
