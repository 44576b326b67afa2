// Agent programs: how long `ListModels` waits when a valid catalog file is
// there and the agent's discovery takes 2 s (the resolution in process,
// with an agent that answers its credentials at once), and how long
// `ListHarnesses` takes over the engine's real server, and how `InstallHarness`
// of Codex through the real npm compares with the same `npm install -g` run
// directly, both from a loopback registry of the pinned packages (medians of
// alternated runs, each into a fresh prefix and cache; null when
// scripts/setup did not pack the tarballs).
//
// Prints the figures last as one JSON line: cached_p99_ms,
// list_harnesses_p99_ms, install_ratio.
// Run it in a network namespace with only loopback (scripts/isolate).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime/task.hpp"
#include "bench_engine.hpp"
#include "engine/agent_updates/catalog_files.hpp"
#include "engine/agent_updates/catalog_resolution.hpp"
#include "engine/agent_updates/agent_install.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/discovery/find_executable.hpp"
#include "support/captured_run.hpp"
#include "support/fake_npm_registry.hpp"
#include "support/stub_harness.hpp"

namespace {

using namespace tessarin;
using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples keep their order. Needs at least one sample: with
// none, `size() - 1` wraps around and the lookup reads outside the vector.
double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // Rounds to the nearest rank. For 40 samples, 0.99 * 39 + 0.5 = 39.11 gives index 39, the
  // slowest call; for 200, 0.99 * 199 + 0.5 = 197.51 gives index 197, so the two slowest are
  // passed over.
  const auto at = static_cast<std::size_t>(0.99 * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// Supplies both the saved file and the agent's discovery, so the two agree. `cached_p99` also
// checks for this count of 40, so change them together.
std::vector<harness::Model> forty_models() {
  std::vector<harness::Model> models;
  for (int i = 0; i < 40; ++i) models.push_back({.id = "model-" + std::to_string(i), .label = "Model"});
  return models;
}

// Knows its credentials at once; its discovery takes two seconds and finds
// the catalog the file holds, so a late refresh leaves the file as it was.
class SlowAgent final : public test::StubHarness {
public:
  // The kind has to stay the one `cached_p99` passes to `catalog_path`.
  SlowAgent() : StubHarness(proto::HarnessKind::ClaudeCode) {}
  harness::HarnessResult<std::optional<harness::ModelContext>> model_context() const override {
    // The fingerprint and version repeat what `cached_p99` uses for the file's path and content;
    // change them in both places or the saved catalog no longer belongs to this agent.
    return harness::ModelContext{.fingerprint = std::string(64, 'f'), .binary_path = "/bin/claude",
                                 .binary_version = "2.1.0"};
  }
  rt::Awaitable<harness::HarnessResult<harness::ModelCatalog>> refresh_model_catalog(bool) override {
    // Suspends the coroutine for the two seconds, so a call that waited for discovery would show
    // up as a sample of 2000 ms or more.
    co_await rt::sleep(rt::system_clock(), std::chrono::seconds(2));
    co_return harness::ModelCatalog{forty_models(), "live"};
  }
};

// Times `calls` resolutions one after another against a single saved file, then waits for leftover
// background work before it returns.
double cached_p99(const std::filesystem::path& folder, int calls) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto agent = std::make_shared<SlowAgent>();
  const auto models = forty_models();
  const auto file = engine::agent_updates::catalog_path(folder, proto::HarnessKind::ClaudeCode, std::string(64, 'f'));
  std::vector<double> samples;
  // The value is irrelevant; only the reference count matters. Each resolution is handed this
  // pointer, and the wait after the loop watches for the last copy to go.
  auto keep = std::make_shared<int>(0);
  for (int i = 0; i < calls; ++i) {
    // The file is written once, before the first timer starts, so the write is in no sample.
    if (i == 0 && !engine::agent_updates::write_saved(file, "2.1.0", models, rt::system_clock()))
      bench::die("cannot write the catalog file");
    const auto start = Clock::now();
    auto got = rt::block_on(runtime, engine::agent_updates::resolve_catalog(
                                         {.data_dir = folder,
                                          .adapter = agent,
                                          .keep_alive = keep,
                                          .clock = rt::system_clock()}));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Three layers are checked: the call's result, the catalog inside it, and its length. A
    // shorter list ends the benchmark, since its timing would not be that of the saved catalog.
    if (!got || !*got || (*got)->size() < 40) bench::die("the cached catalog was not answered");
  }
  // Gives up this function's own reference, then polls until no other holder is left. Without it,
  // a refresh still sleeping could outlast the call and meet a runtime being torn down or a folder
  // `main` has removed. The wait has no time limit.
  std::weak_ptr<int> held = keep;
  keep.reset();
  while (!held.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return p99_ms(samples);
}

// Measures whole round trips over one connection, one call at a time, so the figure includes the
// transport and the reply's text but no queueing behind other calls.
double list_harnesses_p99(int argc, char** argv, const std::filesystem::path& folder, int calls) {
  bench::Engine engine(bench::engine_program(argc, argv), folder);
  std::uint64_t id = 1;
  auto client = engine.connect(id);
  // Five untimed calls keep first-use costs out of the samples.
  for (int i = 0; i < 5; ++i) (void)client->call(id++, "ListHarnesses", "{}");  // warm
  std::vector<double> samples;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto reply = client->call(id++, "ListHarnesses", "{}");
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // A good answer is a JSON array, so any other first character is taken as a failure and shown
    // whole.
    if (!reply.starts_with("[")) bench::die("ListHarnesses answered " + reply);
  }
  (void)client->call(id++, "StopEngine", "{}");
  // The engine is asked to stop first, so it can end by itself before its object goes.
  engine.wait_stopped();
  return p99_ms(samples);
}

// Takes the upper middle for an even count: of 4 samples it returns the third smallest. Needs at
// least one sample.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The install's environment: npm and node only (no curl, so the plan is
// npm's), a fresh prefix and cache under `run`.
std::map<std::string, std::string> npm_env(const std::filesystem::path& tools, const std::filesystem::path& run,
                                           const std::string& registry) {
  // The run's own `bin` folder is on the path so that a freshly installed program can be found
  // there. Audit, fund and update checks are off to keep extra requests out of the timing.
  return {{"PATH", tools.string() + ":" + (run / "prefix" / "bin").string()},
          {"HOME", (run / "home").string()},
          {"TESSARIN_NO_LOGIN_SHELL", "1"},
          {"npm_config_prefix", (run / "prefix").string()},
          {"npm_config_cache", (run / "cache").string()},
          {"npm_config_registry", registry},
          {"npm_config_audit", "false"},
          {"npm_config_fund", "false"},
          {"npm_config_update_notifier", "false"}};
}

// Returns the engine's median over npm's, so 1200 ms against 1000 ms gives 1.2. Empty when there
// are no packages to serve.
std::optional<double> install_ratio(const std::filesystem::path& folder, int pairs) {
  const std::filesystem::path packs = NPM_PACKS_DIR;
  if (!std::filesystem::exists(packs)) return std::nullopt;
  test::FakeNpmRegistry npm(packs);
  if (npm.packages() == 0) return std::nullopt;
  const auto tools = folder / "tools";
  std::filesystem::create_directories(tools);
  // Links just these three programs into one folder that serves as the path. Creating a link
  // throws if it already exists, so `folder` must be new.
  for (const char* tool : {"sh", "node", "npm"}) {
    auto found = test::find_program(tool);
    if (!found) bench::die(std::string("no ") + tool);
    std::filesystem::create_symlink(*found, tools / tool);
  }
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  engine::agent_updates::AgentInstalls installs;
  std::vector<double> engine_runs;
  std::vector<double> direct_runs;
  for (int i = 0; i < pairs; ++i) {
    const auto through_engine = folder / ("engine-" + std::to_string(i));
    const auto direct = folder / ("direct-" + std::to_string(i));
    {
      const auto vars = npm_env(tools, through_engine, npm.url());
      const auto env = env::Environment::from(vars);
      // Registry and executable cache are made anew for each run, so nothing found under the
      // previous prefix carries over. The factory and the install share the same cache.
      auto registry = std::make_shared<harness::HarnessRegistry>();
      auto versions = std::make_shared<harness::executable::ExecutableCache>(rt::system_clock(), env);
      registry->register_factory(proto::HarnessKind::Codex, harness::codex_factory(env, rt::system_clock(), versions));
      versions->forget_cached({"codex"});
      const auto start = Clock::now();
      auto got = rt::block_on(runtime, engine::agent_updates::install_harness(
                                           {.registry = registry,
                                            .installs = &installs,
                                            .env = env,
                                            .clock = rt::system_clock(),
                                            .process_clock = rt::system_clock(),
                                            .executables = versions},
                                           proto::HarnessKind::Codex));
      engine_runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // The outer result carries a failure of the call, the inner one a failure of the install;
      // the message comes from whichever failed.
      if (!got || !*got) bench::die("InstallHarness failed: " + (got ? got->error() : got.error().message()));
    }
    {
      // Includes starting the npm process. Running it right after the engine's install spreads
      // slow drift in the machine's load over both sides.
      const auto start = Clock::now();
      auto ran = test::run_captured({(tools / "npm").string(), "install", "-g", "@openai/codex"},
                                    npm_env(tools, direct, npm.url()), std::nullopt, std::chrono::minutes(15));
      direct_runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (ran.exit_code != 0) bench::die("npm install -g failed:\n" + ran.out);
    }
    // Cleaned up outside both timers.
    std::filesystem::remove_all(through_engine);
    std::filesystem::remove_all(direct);
  }
  const double engine_ms = median(engine_runs);
  const double direct_ms = median(direct_runs);
  std::printf("InstallHarness codex through npm: median %.0f ms, npm install -g directly: median %.0f ms\n", engine_ms,
              direct_ms);
  return engine_ms / direct_ms;
}

}  // namespace

// The targets are only printed: a missed one still exits with 0. Each part works in its own
// subfolder.
int main(int argc, char** argv) {
  const auto folder = tessarin::bench::temp_folder("agent-updates-bench");
  const double cached = cached_p99(folder / "catalogs", 40);
  std::printf("ListModels with a catalog file, discovery 2 s: p99 %.1f ms (target <= 110)\n", cached);
  const double listed = list_harnesses_p99(argc, argv, folder / "engine", 200);
  std::printf("ListHarnesses over the server: p99 %.2f ms (target <= 5)\n", listed);
  // Three pairs, so one slow run on either side cannot move the median to itself.
  const auto ratio = install_ratio(folder / "installs", 3);
  if (ratio) std::printf("install ratio %.3f (target <= 1.2)\n", *ratio);
  else std::printf("install ratio: no packed Codex tarballs in %s (run scripts/setup)\n", NPM_PACKS_DIR);
  std::filesystem::remove_all(folder);
  // `null` goes in unquoted, so the line below stays valid JSON with or without a ratio.
  const std::string ratio_text = ratio ? fmt::format("{:.3f}", *ratio) : "null";
  std::printf("{\"cached_p99_ms\":%.1f,\"list_harnesses_p99_ms\":%.2f,\"install_ratio\":%s}\n", cached, listed,
              ratio_text.c_str());
  return 0;
}
