// Agent programs: how long `ListModels` waits when a valid catalog file is
// there and the agent's discovery takes 2 s (the resolution in process,
// with an agent that answers its credentials at once), and how long
// `ListHarnesses` takes over the engine's real server.
//
// Prints the figures last as one JSON line: cached_p99_ms, list_harnesses_p99_ms.
// Run it in a network namespace with only loopback (scripts/isolate).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/runtime/task.hpp"
#include "bench_engine.hpp"
#include "engine/commands/catalog_files.hpp"
#include "engine/commands/catalog_resolution.hpp"
#include "support/stub_harness.hpp"

namespace {

using namespace tessarin;
using Clock = std::chrono::steady_clock;

double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(0.99 * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

std::vector<harness::Model> forty_models() {
  std::vector<harness::Model> models;
  for (int i = 0; i < 40; ++i) models.push_back({.id = "model-" + std::to_string(i), .label = "Model"});
  return models;
}

// Knows its credentials at once; its discovery takes two seconds and finds
// the catalog the file holds, so a late refresh leaves the file as it was.
class SlowAgent final : public test::StubHarness {
public:
  SlowAgent() : StubHarness(proto::HarnessKind::ClaudeCode) {}
  harness::HarnessResult<std::optional<harness::ModelContext>> model_context() const override {
    return harness::ModelContext{.fingerprint = std::string(64, 'f'), .binary_path = "/bin/claude",
                                 .binary_version = "2.1.0"};
  }
  rt::Awaitable<harness::HarnessResult<harness::ModelCatalog>> refresh_model_catalog(bool) override {
    co_await rt::sleep(rt::system_clock(), std::chrono::seconds(2));
    co_return harness::ModelCatalog{forty_models(), "live"};
  }
};

double cached_p99(const std::filesystem::path& folder, int calls) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto agent = std::make_shared<SlowAgent>();
  const auto models = forty_models();
  const auto file = engine::model_catalogs::catalog_path(folder, proto::HarnessKind::ClaudeCode, std::string(64, 'f'));
  std::vector<double> samples;
  auto keep = std::make_shared<int>(0);
  for (int i = 0; i < calls; ++i) {
    if (i == 0 && !engine::model_catalogs::write_saved(file, "2.1.0", models)) bench::die("cannot write the catalog file");
    const auto start = Clock::now();
    auto got = rt::block_on(runtime, engine::model_catalogs::resolve_catalog(
                                         {.data_dir = folder, .adapter = agent, .keep_alive = keep}));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!got || !*got || (*got)->size() < 40) bench::die("the cached catalog was not answered");
  }
  std::weak_ptr<int> held = keep;
  keep.reset();
  while (!held.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return p99_ms(samples);
}

double list_harnesses_p99(int argc, char** argv, const std::filesystem::path& folder, int calls) {
  bench::Engine engine(bench::engine_program(argc, argv), folder);
  std::uint64_t id = 1;
  auto client = engine.connect(id);
  for (int i = 0; i < 5; ++i) (void)client->call(id++, "ListHarnesses", "{}");  // warm
  std::vector<double> samples;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto reply = client->call(id++, "ListHarnesses", "{}");
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply.starts_with("[")) bench::die("ListHarnesses answered " + reply);
  }
  (void)client->call(id++, "StopEngine", "{}");
  engine.wait_stopped();
  return p99_ms(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = tessarin::bench::temp_folder("agent-updates-bench");
  const double cached = cached_p99(folder / "catalogs", 40);
  std::printf("ListModels with a catalog file, discovery 2 s: p99 %.1f ms (target <= 110)\n", cached);
  const double listed = list_harnesses_p99(argc, argv, folder / "engine", 200);
  std::printf("ListHarnesses over the server: p99 %.2f ms (target <= 5)\n", listed);
  std::filesystem::remove_all(folder);
  std::printf("{\"cached_p99_ms\":%.1f,\"list_harnesses_p99_ms\":%.2f}\n", cached, listed);
  return 0;
}
