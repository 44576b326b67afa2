// `ListModels`' decision table over a scripted agent and a real data folder:
// which source answers, what the cache file holds afterwards, a change of
// credentials mid-discovery, and the 100 ms wait on the simulated clock
// while the discovery runs on and refreshes the file.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_updates/catalog_files.hpp"
#include "engine/agent_updates/catalog_resolution.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "support/stub_harness.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using harness::HarnessError;
using harness::HarnessResult;
using harness::Model;
using harness::ModelCatalog;
using harness::ModelContext;
using harness::ModelDiscoveryKind;
using proto::HarnessKind;

// Two fingerprints standing for two sets of credentials. The cache path contains the fingerprint,
// so each has its own file.
const std::string fp_a(64, 'a');
const std::string fp_b(64, 'b');

// Uses the id as the label too, which is enough because answers are compared by id.
std::vector<Model> models(std::initializer_list<std::string_view> ids) {
  std::vector<Model> out;
  for (auto id : ids) out.push_back({.id = std::string(id), .label = std::string(id)});
  return out;
}

// "none" means no usable list, for instance a cache file that is absent or does not match; an
// empty list would give an empty text.
std::string ids(const std::optional<std::vector<Model>>& list) {
  if (!list) return "none";
  std::string out;
  for (const auto& m : *list) out += m.id + ";";
  return out;
}

// An agent whose credentials, refresh and built-in list the test sets.
class ScriptedAgent final : public test::StubHarness {
public:
  // Keeps a reference to the clock, so the fixture's clock has to outlive the agent and every
  // discovery still running on it.
  ScriptedAgent(HarnessKind kind, const rt::Clock& clock) : StubHarness(kind), clock_(clock) {}

  // Must not be empty: `size() - 1` would wrap around and the index would run past the end.
  std::vector<HarnessResult<std::optional<ModelContext>>> contexts;  // one per call, the last repeats
  HarnessResult<ModelCatalog> refresh = ModelCatalog{{}, "live"};
  // Zero means the refresh answers without arming a timer, which matters to tests that count
  // pending timers.
  rt::Duration refresh_takes{};
  std::vector<Model> builtin;
  // Set when a refresh begins and not reset, so a test can wait until the discovery is really
  // under way.
  std::atomic<bool> refreshing{false};

  HarnessResult<std::optional<ModelContext>> model_context() const override {
    // Calls can come from the blocking pool's threads, so the counter is guarded. It is mutable
    // because the overridden method is const.
    std::lock_guard lock(mu_);
    // With two contexts the calls use indexes 0, 1, 1, and so on: the first read and the re-read
    // after the discovery can differ. The counter is not reset when a test assigns a new list, but
    // the cap keeps the index in range.
    const auto i = std::min(calls_++, contexts.size() - 1);
    return contexts[i];
  }
  std::vector<Model> builtin_models() const override { return builtin; }
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool) override {
    refreshing = true;
    // Sleeps on the simulated clock, so the discovery ends only when a test advances time far
    // enough.
    if (refresh_takes > rt::Duration{}) co_await rt::sleep(clock_, refresh_takes);
    co_return refresh;
  }

private:
  const rt::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::size_t calls_ = 0;
};

// The default version is the one the tests pass to `write_saved`, so a saved file counts as
// current unless a test picks another version.
ModelContext context(const std::string& fp, std::optional<std::string> version = "2.1.0") {
  return {.fingerprint = fp, .binary_path = "/bin/agent", .binary_version = std::move(version)};
}

struct CatalogResolution : test::SimulatedRuntime {
  test::TempDir data;

  std::shared_ptr<ScriptedAgent> agent(HarnessKind kind = HarnessKind::Codex) {
    auto a = std::make_shared<ScriptedAgent>(kind, clock);
    // A single context that repeats: the credentials look unchanged before and after the
    // discovery.
    a->contexts = {context(fp_a)};
    return a;
  }
  std::filesystem::path file(HarnessKind kind = HarnessKind::Codex, const std::string& fp = fp_a) {
    return catalog_path(data.path(), kind, fp);
  }
  // Runs handlers until `done` holds; the blocking pool answers on its own
  // threads.
  template <class P>
  void pump_until(P done) {
    // The bound turns a condition that never holds into a failure instead of a hang. The thread
    // yields when no handler was ready, giving the pool threads time to deliver their results.
    for (int i = 0; i < 100'000 && !done(); ++i) {
      if (runtime.run_ready() == 0) std::this_thread::yield();
    }
    // ASSERT in a helper returns from the helper alone; the calling test goes on.
    ASSERT_TRUE(done());
  }
  // The answer as a text, once the call and its discovery have both ended.
  std::string resolve(std::shared_ptr<ScriptedAgent> adapter) {
    // The token is moved into the call, so the test keeps just a weak reference. It expires when
    // the last holder, the call or its discovery, lets go.
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    auto call = [&, adapter]() {
      // Moves the captured token out, so this lambda is good for one call.
      return resolve_catalog({.data_dir = data.path(), .adapter = adapter, .keep_alive = std::move(hold),
                              .clock = clock});
    };
    auto task = rt::spawn(ex, call);
    auto got = rt::block_on(runtime, task.join());
    // The answer can arrive before the discovery has ended. Waiting for the token makes sure later
    // checks see the file in its final state.
    pump_until([&] { return held.expired(); });
    // Three layers are unwrapped: the task itself may fail, the resolution may return a harness
    // error, and otherwise there is a list of models.
    if (!got) return "task: " + got.error().message();
    if (!*got) return "err: " + got->error().text();
    return ids(**got);
  }
};

// The order of sources is a live list, then the cache file, then the built-ins, then an error.
// Timeouts and other failures keep the file, while a signed-out agent or a missing program retires
// it; signed out, Claude Code answers with its built-ins and Codex with the error.
TEST_F(CatalogResolution, AnswerAndFileByOutcome) {
  const auto auth = harness::harness_fail(HarnessError::model_discovery("sign in first", ModelDiscoveryKind::AuthRequired));
  const auto missing = harness::harness_fail(HarnessError::binary_not_found("codex"));
  const auto slow = harness::harness_fail(HarnessError::model_discovery("took too long", ModelDiscoveryKind::Timeout));
  const auto broke = harness::harness_fail(HarnessError::protocol("exit 1"));
  const struct {
    std::string_view name;
    HarnessKind kind;
    // Nullopt means the row starts without a cache file.
    std::optional<std::vector<Model>> cached;  // the file before the call
    HarnessResult<ModelCatalog> refresh;
    std::vector<Model> builtin;
    // `file_after` is what the cache holds once the discovery has ended, which can differ from the
    // answer: an adapter's own copy `a1` is returned while the engine's `c1` stays on disk.
    std::string_view answer, file_after;
  } cases[] = {
      {"live, no file", HarnessKind::Codex, std::nullopt, ModelCatalog{models({"m1"}), "live"}, {}, "m1;", "m1;"},
      {"live replaces the file", HarnessKind::Codex, models({"c1"}), ModelCatalog{models({"m1", "m2"}), "live"}, {},
       "m1;m2;", "m1;m2;"},
      {"empty live list, file answers", HarnessKind::Codex, models({"c1"}), ModelCatalog{{}, "live"},
       models({"b1"}), "c1;", "c1;"},
      {"empty live list, built-ins", HarnessKind::Codex, std::nullopt, ModelCatalog{{}, "live"}, models({"b1"}),
       "b1;", "none"},
      {"nothing usable", HarnessKind::Codex, std::nullopt, ModelCatalog{{}, "live"}, {},
       "err: harness protocol error: model catalog unavailable; retry", "none"},
      {"timeout keeps the file", HarnessKind::Codex, models({"c1"}), slow, models({"b1"}), "c1;", "c1;"},
      {"failure keeps the file", HarnessKind::Codex, models({"c1"}), broke, {}, "c1;", "c1;"},
      {"failure without file, built-ins", HarnessKind::Codex, std::nullopt, broke, models({"b1"}), "b1;", "none"},
      {"claude signed out: built-ins", HarnessKind::ClaudeCode, models({"c1"}), auth, models({"b1"}), "b1;",
       "none"},
      {"signed out: the error, file retired", HarnessKind::Codex, models({"c1"}), auth, models({"b1"}),
       "err: model discovery auth_required: sign in first", "none"},
      {"program missing: the error, file retired", HarnessKind::Codex, models({"c1"}), missing, models({"b1"}),
       "err: model discovery missing_executable: harness binary not found: codex", "none"},
      {"adapter's own copy where the engine has a file", HarnessKind::Codex, models({"c1"}),
       ModelCatalog{models({"a1"}), "cache"}, {}, "a1;", "c1;"},
      {"adapter's own copy where the engine has none", HarnessKind::Codex, std::nullopt,
       ModelCatalog{models({"a1"}), "cache"}, {}, "a1;", "a1;"},
      {"other sources are never stored", HarnessKind::Codex, std::nullopt, ModelCatalog{models({"s1"}), "bundled"},
       {}, "s1;", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Rows share kinds and fingerprint, hence the same paths, so a file left by the previous row
    // has to go first.
    std::filesystem::remove_all(data.path() / "model-catalogs");
    if (c.cached) {
      ASSERT_TRUE(write_saved(file(c.kind), "2.1.0", *c.cached, rt::system_clock()));
    }
    auto a = agent(c.kind);
    a->refresh = c.refresh;
    a->builtin = c.builtin;
    EXPECT_EQ(resolve(a), c.answer);
    // Read back with the version the context reports, so "none" covers a file that was retired or
    // not written.
    EXPECT_EQ(ids(read_saved(file(c.kind), "2.1.0")), c.file_after);
  }
}

TEST_F(CatalogResolution, AFileOfAnotherProgramVersionIsNotUsed) {
  // Saved under 2.0.0 while the agent's context reports 2.1.0. The timeout would otherwise make
  // this file the answer; with the versions differing, the built-in `b1` is used.
  ASSERT_TRUE(write_saved(file(), "2.0.0", models({"old"}), rt::system_clock()));
  auto a = agent();
  a->refresh = harness::harness_fail(HarnessError::model_discovery("slow", ModelDiscoveryKind::Timeout));
  a->builtin = models({"b1"});
  EXPECT_EQ(resolve(a), "b1;");
  EXPECT_EQ(ids(read_saved(file(), "2.0.0")), "old;") << "the stale file stays";
}

TEST_F(CatalogResolution, CredentialsChangedMidDiscoveryAnswerNothingAndStoreNothing) {
  auto a = agent();
  // The read before the discovery gives `fp_a` and the one after it `fp_b`. The result can then be
  // assigned to neither, so a valid live list is thrown away and no file is written for either.
  a->contexts = {context(fp_a), context(fp_b)};
  a->refresh = ModelCatalog{models({"m1"}), "live"};
  EXPECT_EQ(resolve(a), "err: harness protocol error: model discovery context changed; retry");
  EXPECT_FALSE(std::filesystem::exists(file(HarnessKind::Codex, fp_a)));
  EXPECT_FALSE(std::filesystem::exists(file(HarnessKind::Codex, fp_b)));

  // Signed out in between: a context that can no longer be read is a change too.
  ASSERT_TRUE(write_saved(file(), "2.1.0", models({"c1"}), rt::system_clock()));
  a = agent();
  // The second read succeeds but holds no context. That counts as a change, and the file saved
  // before is neither overwritten nor offered as the answer.
  a->contexts = {context(fp_a), std::optional<ModelContext>{}};
  a->refresh = ModelCatalog{models({"m1"}), "live"};
  EXPECT_EQ(resolve(a), "err: harness protocol error: model discovery context changed; retry");
  EXPECT_EQ(ids(read_saved(file(), "2.1.0")), "c1;");

  // The next call runs under the new fingerprint and its own file.
  a = agent();
  a->contexts = {context(fp_b)};
  a->refresh = ModelCatalog{models({"m2"}), "live"};
  EXPECT_EQ(resolve(a), "m2;");
  EXPECT_EQ(ids(read_saved(file(HarnessKind::Codex, fp_b), "2.1.0")), "m2;");
  EXPECT_EQ(ids(read_saved(file(), "2.1.0")), "c1;") << "the older fingerprint's file is not touched";
}

TEST_F(CatalogResolution, WithoutContextTheAdapterAnswersAlone) {
  auto a = agent();
  // Without a context there is no fingerprint and so no cache path: the live list is passed on and
  // nothing is stored.
  a->contexts = {std::optional<ModelContext>{}};
  a->refresh = ModelCatalog{models({"m1"}), "live"};
  EXPECT_EQ(resolve(a), "m1;");
  a->refresh = harness::harness_fail(HarnessError::protocol("no app-server"));
  a->builtin = models({"b1"});
  // The built-ins are set, yet the adapter's error comes through unchanged; the fallback order of
  // the table needs a context.
  EXPECT_EQ(resolve(a), "err: harness protocol error: no app-server");
  EXPECT_FALSE(std::filesystem::exists(data.path() / "model-catalogs"));

  // A context that fails to load is different from an absent one: the call ends with that error
  // behind its own prefix.
  a->contexts = {harness::harness_fail(HarnessError::protocol("settings.json unreadable"))};
  EXPECT_EQ(resolve(a), "err: model discovery failed: harness protocol error: settings.json unreadable");
}

TEST_F(CatalogResolution, ACachedCallWaitsOnlyTheCapWhileTheDiscoveryRefreshesTheFileLater) {
  auto& logs = test::LogCapture::instance();
  // The capture is a shared instance, so lines from earlier tests are dropped before the log is
  // searched.
  logs.clear();
  ASSERT_TRUE(write_saved(file(), "2.1.0", models({"c1"}), rt::system_clock()));
  auto a = agent();
  a->refresh = ModelCatalog{models({"fresh"}), "live"};
  // Far longer than the wait allowed when a file exists, so the call has to answer before the
  // discovery is done.
  a->refresh_takes = std::chrono::seconds(2);
  auto hold = std::make_shared<int>(0);
  std::weak_ptr<int> held = hold;
  auto call = [&]() {
    return resolve_catalog({.data_dir = data.path(), .adapter = a, .keep_alive = std::move(hold), .clock = clock});
  };
  auto task = rt::spawn(ex, call);
  // The discovery's 2 s and the call's 100 ms wait are both armed.
  pump_until([&] { return a->refreshing.load() && clock.pending_timers() == 2; });
  // One millisecond short of the cap the call must still be waiting; the next millisecond releases
  // it with the cached list.
  clock.advance(cached_wait - std::chrono::milliseconds(1));
  EXPECT_FALSE(task.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  pump_until([&] { return task.is_finished(); });
  auto got = rt::block_on(runtime, task.join());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(ids(**got), "c1;");
  EXPECT_FALSE(held.expired()) << "the discovery still holds the kind";
  EXPECT_EQ(ids(read_saved(file(), "2.1.0")), "c1;");

  // Together with the cap already spent this passes the discovery's two seconds, so its timer
  // fires. The expired token then shows that the file can be read in its new state.
  clock.advance(std::chrono::seconds(2));
  pump_until([&] { return held.expired(); });
  EXPECT_EQ(ids(read_saved(file(), "2.1.0")), "fresh;");

  bool warned = false, answered = false;
  for (const auto& line : logs.lines()) {
    // `error=None` marks a wait that ran out, as opposed to a discovery that failed.
    if (line.find("Model discovery unavailable") != std::string::npos && line.find("error=None") != std::string::npos)
      warned = true;
    if (line.find("Model discovery ") != std::string::npos && line.find("source=cache") != std::string::npos &&
        line.find("model_count=1") != std::string::npos)
      answered = warned;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(answered) << "the cache answer is logged after the warning";
}

TEST_F(CatalogResolution, WithoutAFileTheCallWaitsForTheWholeDiscovery) {
  auto a = agent();
  a->refresh = ModelCatalog{models({"fresh"}), "live"};
  a->refresh_takes = std::chrono::seconds(2);
  auto call = [&]() { return resolve_catalog({.data_dir = data.path(), .adapter = a, .clock = clock}); };
  auto task = rt::spawn(ex, call);
  // One timer, the discovery's own: without a cached file there is nothing to fall back on early,
  // so the capped wait is not armed.
  pump_until([&] { return a->refreshing.load() && clock.pending_timers() == 1; });
  // 1999 ms is well past the cap of a cached call and one short of the discovery's end, so the
  // call must still be open.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(task.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  pump_until([&] { return task.is_finished(); });
  auto got = rt::block_on(runtime, task.join());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(ids(**got), "fresh;");
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
