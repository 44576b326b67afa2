// The Cloud runner's checkout and the Cloud session listing, each beside its
// bare peer in the same run:
//   checkout_s  the runner's session checkout (clone and session branch, with
//               its status steps) of a 20 MB local bare repository
//   git_s       the same `git clone` and `git checkout -B` run bare by the bench
//   sessions_ms CloudSessions with 200 sessions over the engine's RPC, signed
//               in at the fake edge (median of the rounds)
//   edge_ms     the same edge request made by the bench, its answer parsed as
//               the window parses the RPC's (median)
// Flags: --rounds=N (listing rounds), --checkouts=N (checkout rounds).
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/http/client.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "engine/lifetime/runner/session_checkout.hpp"
#include "engine/core/runner_status_steps.hpp"
#include "support/fake_edge.hpp"

namespace {

using namespace tessarin;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) bench::die("failed: " + command);
}

// A bare repository of about 20 MB of incompressible files.
std::filesystem::path make_bare(const std::filesystem::path& dir) {
  const auto src = dir / "src";
  std::filesystem::create_directories(src);
  std::mt19937_64 random(7);
  for (int f = 0; f < 20; ++f) {
    std::ofstream out(src / ("blob" + std::to_string(f) + ".bin"), std::ios::binary);
    for (int i = 0; i < (1 << 20) / 8; ++i) {
      auto word = random();
      out.write(reinterpret_cast<const char*>(&word), sizeof word);
    }
  }
  sh("cd '" + src.string() + "' && git init -q -b main && git add -A && "
     "git -c user.name=b -c user.email=b@e commit -q -m data && git clone -q --bare . ../origin.git");
  return dir / "origin.git";
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = bench::flag(argc, argv, "--rounds", 50);
  const long checkouts = bench::flag(argc, argv, "--checkouts", 3);
  const auto dir = bench::temp_folder("tessarin-cloud-bench");
  const auto bare = make_bare(dir);

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};

  // The checkout and its bare peer, alternating.
  std::vector<double> checkout_s, git_s;
  for (long i = 0; i < checkouts; ++i) {
    const auto ours = dir / ("ours" + std::to_string(i));
    auto status = std::make_shared<engine::RunnerStatus>();
    engine::RunnerStatusSteps steps(status);
    auto t0 = Clock::now();
    auto done = rt::block_on(runtime, engine::runner::run_session_checkout(
                                          engine::runner::RunnerSession{.id = "5e55a0b1-cafe-4bad",
                                                                       .repo_url = bare.string(),
                                                                       .path = ours.string()},
                                          engine::runner::CheckoutContext{.status = &steps,
                                                                         .clock = rt::system_clock(),
                                                                         .git = engine::runner::system_git(env::Environment::from_process())}));
    checkout_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!done) bench::die("the checkout failed: " + done.error().message());
    const auto theirs = dir / ("theirs" + std::to_string(i));
    t0 = Clock::now();
    sh("GIT_TERMINAL_PROMPT=0 git clone -q -- '" + bare.string() + "' '" + theirs.string() + "' && git -C '" +
       theirs.string() + "' checkout -q -B tessarin/cloud-5e55a0b1cafe");
    git_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    std::filesystem::remove_all(ours);
    std::filesystem::remove_all(theirs);
  }

  // The listing over the RPC and straight from the edge.
  test::FakeEdge edge;
  edge.set_sessions(200);
  bench::Engine engine(bench::engine_program(argc, argv), dir / "engine",
                       {{"TESSARIN_EDGE_URL", edge.base()}, {"TESSARIN_EDGE_TOKEN", edge.token()},
                        {"TESSARIN_ORG_ID", edge.org()}});
  std::uint64_t id = 1;
  auto client = engine.connect(id);
  http::Client http(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  std::vector<double> sessions_ms, edge_ms;
  for (long i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto answer = client->call(id++, "CloudSessions", "null");
    sessions_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!answer.starts_with(R"({"sessions":[)")) bench::die("CloudSessions answered " + answer.substr(0, 200));
    http::Request request;
    request.url = edge.base() + edge.org_route("/cloud/sessions");
    request.bearer = edge.token();
    request.follow_redirects = false;
    t0 = Clock::now();
    auto direct = rt::block_on(runtime, http.request(std::move(request)));
    // Read as the window reads the RPC's answer.
    if (!direct || direct->status != 200 || !json::parse(direct->body)) bench::die("the edge request failed");
    edge_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  http.shutdown();
  client->send(id++, "StopEngine", "null");
  engine.wait_stopped();
  std::filesystem::remove_all(dir);

  const double checkout = median(checkout_s), git = median(git_s);
  const double sessions = median(sessions_ms), direct = median(edge_ms);
  std::printf(R"({"checkout_s":%.3f,"git_s":%.3f,"checkout_ratio":%.3f,"sessions_ms":%.3f,"edge_ms":%.3f,"sessions_ratio":%.3f})"
              "\n",
              checkout, git, git > 0 ? checkout / git : 0, sessions, direct, direct > 0 ? sessions / direct : 0);
  return 0;
}
