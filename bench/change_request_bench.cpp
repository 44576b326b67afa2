// The change-request detail: a pull request of 250 review threads (the
// view, the metadata query and three thread pages) fetched by the engine's
// reader against the fake GitHub through the real gh, beside the same gh
// command lines run directly one after another against the same fake in
// the same run; then a cached GetChangeRequest over the real engine's
// WebSocket.
//
//   change_request_bench [--rounds=7] [--calls=1000] [ENGINE_PROGRAM]
//
// Last line: {"gh_runs":…,"detail_ms":…,"gh_direct_ms":…,"detail_ratio":…,"reply_bytes":…,"cached_p50_ms":…,"cached_p99_ms":…}
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "engine/source_control/change_request_detail.hpp"
#include "engine/source_control/command_runner.hpp"
#include "support/fake_github.hpp"

extern char** environ;

namespace {

using tessarin::bench::die;
using Clock = std::chrono::steady_clock;
namespace sc = tessarin::engine::source_control;
namespace rt = tessarin::rt;

const std::string url = "https://github.com/o/r/pull/7";

// The system runner, keeping the requests of one fetch.
class RecordingRunner final : public sc::CommandRunner {
public:
  rt::Awaitable<sc::RunResult> run(sc::CommandRequest request) override {
    auto copy = request;
    auto run = co_await system_.run(std::move(request));
    if (recording) {
      requests.push_back(std::move(copy));
      succeeded.push_back(run && run->success);
    }
    co_return run;
  }
  bool recording = false;
  std::vector<sc::CommandRequest> requests;
  std::vector<bool> succeeded;  // gh 2.23 refuses the first view's baseRefOid

private:
  sc::SystemCommandRunner system_{sc::SystemRunnerOptions{.clock = tessarin::rt::system_clock(), .env = tessarin::env::Environment::from_process()}};
};

// One request run as a plain child: the same program, arguments, added
// environment and input, output to a file; waits for its end.
void run_direct(const sc::CommandRequest& request, bool must_succeed, const std::filesystem::path& scratch) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(request.env.begin(), request.env.end(), [&](const auto& p) { return p.first == name; });
    if (!replaced) env_s.push_back(std::move(entry));
  }
  for (const auto& [name, value] : request.env) env_s.push_back(name + "=" + value);
  std::vector<std::string> argv_s = {request.program};
  argv_s.insert(argv_s.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto input = scratch / "stdin";
  {
    std::FILE* f = std::fopen(input.c_str(), "wb");
    if (request.stdin_bytes) std::fwrite(request.stdin_bytes->data(), 1, request.stdin_bytes->size(), f);
    std::fclose(f);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (scratch / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) die("cannot start gh");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (must_succeed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    die("a direct gh run failed: " + tessarin::bench::slurp(scratch / "stderr"));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::size_t thread_count(const tessarin::json::Value& detail) {
  const auto* threads = detail.find("reviewThreads");
  return threads && threads->is_array() ? threads->as_array().size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = tessarin::bench::flag(argc, argv, "--rounds", 7);
  const long calls = tessarin::bench::flag(argc, argv, "--calls", 1000);
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("change-request-bench");

  tessarin::test::FakeGithub github(
      R"({"viewer":"octo","fail":null,"repositories":[{"nameWithOwner":"o/r","aliases":[],"pullRequests":[)"
      R"({"number":7,"title":"Threads","state":"OPEN","reviewThreadCount":250,"commentsPerThread":1}]}]})");
  // Both sides run gh in this process's environment.
  ::setenv("GH_CONFIG_DIR", github.config_dir().c_str(), 1);

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  RecordingRunner runner;
  auto fetch = [&] {
    auto result = rt::block_on(runtime, sc::fetch_pull_request_detail(runner, url, false));
    if (!result || !*result || thread_count(**result) != 250) die("the detail did not hold 250 threads");
  };
  // A first fetch warms gh's environment capture and records the command lines.
  runner.recording = true;
  fetch();
  runner.recording = false;
  // The view (asked twice by a gh that refuses baseRefOid), the metadata
  // and three thread pages.
  if (runner.requests.size() < 5 || runner.requests.size() > 6)
    die("expected the view, the metadata and three thread pages, got " + std::to_string(runner.requests.size()) +
        " runs");
  const auto scratch = folder / "direct";
  std::filesystem::create_directories(scratch);
  auto replay = [&] {
    for (std::size_t i = 0; i < runner.requests.size(); ++i) run_direct(runner.requests[i], runner.succeeded[i], scratch);
  };
  replay();

  std::vector<double> detail, direct;
  for (long round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    fetch();
    detail.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    replay();
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double detail_ms = median(detail), direct_ms = median(direct);

  std::vector<double> latencies_ms;
  std::size_t reply_bytes = 0;
  {
    tessarin::bench::Engine engine(program, folder / "engine",
                                   {{"GH_CONFIG_DIR", github.config_dir().string()}, {"GH_NO_UPDATE_NOTIFIER", "1"}});
    std::uint64_t id = 1;
    auto connected = engine.connect(id);
    auto& client = *connected;
    const std::string params = R"({"url":")" + url + "\"}";
    for (long i = 0; i < calls + 20; ++i) {
      // The frame as the window reads it, parsed once; checked after the clock stops.
      const auto start = Clock::now();
      client.send(id, "GetChangeRequest", params);
      auto frame = client.read(std::chrono::seconds(60));
      const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      const auto* ok = frame ? frame->find("ok") : nullptr;
      if (!ok || frame->find("id")->as_uint() != id || thread_count(*ok) != 250)
        die("GetChangeRequest: " + (frame ? tessarin::json::write(*frame).substr(0, 300) : std::string("no frame")));
      if (reply_bytes == 0) reply_bytes = tessarin::json::write(*ok).size();
      ++id;
      if (i >= 20) latencies_ms.push_back(ms);  // the first call fetches, the next warm up
    }
    client.send(id++, "StopEngine", "null");
    engine.wait_stopped();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto percentile = [&](double p) {
    return latencies_ms[static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1))];
  };
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf("{\"gh_runs\":%zu,\"detail_ms\":%.1f,\"gh_direct_ms\":%.1f,\"detail_ratio\":%.2f,"
              "\"reply_bytes\":%zu,\"cached_p50_ms\":%.2f,\"cached_p99_ms\":%.2f}\n",
              runner.requests.size(), detail_ms, direct_ms, detail_ms / direct_ms, reply_bytes, percentile(0.5),
              percentile(0.99));
  return 0;
}
