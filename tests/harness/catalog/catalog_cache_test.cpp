// The model catalog refresh policy: holds, retries, deadline, credential
// changes and the coalescing of concurrent refreshes.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "harness/catalog/catalog_cache.hpp"
#include "harness/support/run.hpp"

namespace tessarin::harness::catalog {
namespace {

using namespace std::chrono_literals;

// Sleeps pass at once; `advance` lets time go by between refreshes (a refresh
// that finished at the instant another began counts as that one's outcome).
class JumpingClock final : public rt::Clock {
public:
  rt::Instant now() const override { return time_.now(); }
  // A fixed wall time, so nothing in these tests depends on the real date.
  std::int64_t wall_ms() const override { return 1'700'000'000'000; }
  // Moves the time to the deadline and then posts to the executor. The post makes the coroutine
  // yield, so other ready work gets a turn even though no real time passes.
  rt::Awaitable<void> sleep_until(rt::Instant deadline) const override {
    time_.jump_to(deadline);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  void advance(rt::Duration d) const { time_.advance(d); }

private:
  // Mutable because the tests pass the clock by const reference while sleeping and advancing still
  // have to move it.
  mutable testing::JumpingTime time_;
};

std::vector<Model> models(const char* id) { return {Model{id, id, std::nullopt, {}, {}}}; }

// Scripted attempts: each call takes the next outcome; the last repeats.
struct Script {
  // Must hold at least one outcome, because an attempt reads the front without checking.
  std::deque<HarnessResult<std::vector<Model>>> outcomes;
  int calls = 0;
  bool hang = false;
  // The returned callable points at this Script, so the Script must outlive every refresh that
  // uses it.
  DiscoveryAttempt attempt() {
    return [this]() -> rt::Awaitable<HarnessResult<std::vector<Model>>> {
      // Counted before the possible hang, so an abandoned attempt counts as well.
      ++calls;
      if (hang) {
        auto [tx, rx] = rt::oneshot<int>();
        co_await rx.recv();  // never answered while tx lives
        (void)tx;
      }
      auto out = outcomes.front();
      // The last outcome is never removed: a script of {a, empty} answers a, empty, empty and so
      // on.
      if (outcomes.size() > 1) outcomes.pop_front();
      co_return out;
    };
  }
};

// Stands in for the credentials. `value` is read at each call of the source, not when the source
// is made, so changing it between refreshes acts like a change of credentials.
struct Fingerprint {
  std::string value = "aa";
  ContextSource source() {
    return [this]() -> HarnessResult<ModelContext> { return ModelContext{value, "/bin/agent", "1.0"}; };
  }
};

// Runs one refresh to its end. The 1 ms step makes it start strictly after the previous one
// finished; at the same instant, even a forced refresh would take over the earlier outcome instead
// of starting a discovery.
HarnessResult<ModelCatalog> refresh(CatalogCache& cache, Fingerprint& fp, Script& script, bool force,
                                    const JumpingClock& clock, rt::Duration deadline = default_deadline) {
  clock.advance(1ms);
  return testing::run(refresh_cached(cache, fp.source(), force, deadline, script.attempt(), clock));
}

// Three refreshes cause two discoveries: the first fills the cache, the second is answered from
// it, and the forced third asks again.
TEST(CatalogCache, HoldsASuccessUnlessForced) {
  JumpingClock clock;
  CatalogCache cache;
  Fingerprint fp;
  Script script{{models("a")}};
  auto first = refresh(cache, fp, script, false, clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, "live");
  auto held = refresh(cache, fp, script, false, clock);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->source, "cache");
  EXPECT_EQ(script.calls, 1);
  auto forced = refresh(cache, fp, script, true, clock);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->source, "live");
  EXPECT_EQ(script.calls, 2);
}

// The back-off is measured on a simulated clock that moves in 1 ms steps
// while the refresh waits (a jumping clock would race the deadline's timer).
TEST(CatalogCache, EmptyCatalogsRetryWithBackoffAndServeTheCache) {
  // With no worker threads, coroutines advance only when the test thread calls run_ready, so the
  // measured times are exact.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  rt::SimClock clock([&] { runtime.run_ready(); });
  CatalogCache cache;
  Fingerprint fp;
  Script script{{models("a"), std::vector<Model>{}}};
  // Starts a refresh and moves the clock until it answers, then returns the answer with the
  // simulated time it took. The loop is bounded at 100000 steps of 1 ms, which is 100 simulated
  // seconds.
  auto drive = [&](bool force) {
    std::optional<HarnessResult<ModelCatalog>> out;
    [[maybe_unused]] auto task = rt::spawn(runtime.executor(), [&, force]() -> rt::Awaitable<void> {
      out = co_await refresh_cached(cache, fp.source(), force, default_deadline, script.attempt(), clock);
    });
    auto start = clock.now();
    for (int i = 0; i < 100000 && !out; ++i) {
      // Ready work runs before each step, and the clock stops as soon as the answer is there. No
      // extra millisecond is added to the measured time.
      runtime.run_ready();
      if (!out) clock.advance(1ms);
    }
    return std::pair{std::move(*out), clock.now() - start};
  };
  ASSERT_TRUE(drive(false).first);
  clock.advance(1ms);
  auto [answer, took] = drive(true);
  EXPECT_EQ(took, rt::Duration(750ms));
  // One call from the first refresh and three from the forced one, whose waits add up to 750 ms.
  EXPECT_EQ(script.calls, 4);
  ASSERT_TRUE(answer);
  // An empty list counts as a failure: the earlier models are still served, and the reason is kept
  // in last_error.
  EXPECT_EQ(answer->source, "cache");
  EXPECT_EQ(answer->models, models("a"));
  ASSERT_TRUE(cache.state.last_error);
  EXPECT_EQ(cache.state.last_error->message, "Harness returned an empty model catalog");
  EXPECT_EQ(*cache.state.retry_after - *cache.state.refreshed_at, rt::Duration(short_failure_hold));
}

// Unlike an empty catalog, these errors end the refresh after a single attempt and bring the long
// hold. They differ in whether the cached models survive.
TEST(CatalogCache, FailuresThatStopRetrying) {
  struct Case {
    HarnessError error;
    // True when the error also removes the cached models, so the caller gets the error. A rate
    // limit keeps them and answers from the cache, which is why its text is empty.
    bool drops_catalog;
    std::string text;  // what the caller sees
  };
  const std::vector<Case> cases{
      {HarnessError::message("HTTP 429 Too Many Requests"), false, ""},
      {HarnessError::binary_not_found("codex"), true,
       "model discovery missing_executable: harness binary not found: codex"},
      {HarnessError::model_discovery("sign in first", ModelDiscoveryKind::AuthRequired), true,
       "model discovery auth_required: sign in first"},
  };
  for (const auto& c : cases) {
    JumpingClock clock;
    CatalogCache cache;
    Fingerprint fp;
    // The first outcome fills the cache, so that there is something to keep or drop when the
    // second one fails.
    Script script{{models("a"), harness_fail(c.error)}};
    ASSERT_TRUE(refresh(cache, fp, script, false, clock));
    auto answer = refresh(cache, fp, script, true, clock);
    // One success plus one failure; a retry would make this 3 or more.
    EXPECT_EQ(script.calls, 2) << c.error.text();
    EXPECT_EQ(*cache.state.retry_after - *cache.state.refreshed_at, rt::Duration(long_failure_hold));
    if (c.drops_catalog) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), c.text);
      EXPECT_FALSE(cache.state.catalog);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->source, "cache");
    }
  }
}

// The discovery never answers, but sleeping on this clock jumps straight to the deadline, so the
// test does not wait in real time. Nothing is cached yet, so the timeout reaches the caller.
TEST(CatalogCache, DeadlineAbandonsAHangingDiscovery) {
  JumpingClock clock;
  CatalogCache cache;
  Fingerprint fp;
  Script script{{models("a")}};
  script.hang = true;
  auto answer = refresh(cache, fp, script, false, clock);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "model discovery timeout: Harness model discovery timed out");
}

TEST(CatalogCache, CredentialsChangedDuringDiscoveryEmptiesTheCache) {
  JumpingClock clock;
  CatalogCache cache;
  Fingerprint fp;
  Script script{{models("a")}};
  ASSERT_TRUE(refresh(cache, fp, script, false, clock));
  int calls = 0;
  // The first call reports "aa" and later calls "bb", so the context read before the discovery
  // differs from the one read after it.
  ContextSource flipping = [&]() -> HarnessResult<ModelContext> {
    return ModelContext{++calls == 1 ? "aa" : "bb", "/bin/agent", std::nullopt};
  };
  // This refresh does not go through the helper above, so it needs its own step of the clock.
  clock.advance(1ms);
  auto answer = testing::run(refresh_cached(cache, flipping, true, default_deadline, script.attempt(), clock));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(),
            "harness protocol error: Harness credentials changed during model discovery; retry");
  // Both the models and the context key are cleared, since neither can be tied to one set of
  // credentials any more.
  EXPECT_FALSE(cache.state.catalog);
  EXPECT_FALSE(cache.state.context_key);
  fp.value = "bb";
  // Not forced, yet it goes live, because the emptied cache has nothing to hold.
  auto next = refresh(cache, fp, script, false, clock);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->source, "live");
}

TEST(CatalogCache, ConcurrentRefreshesShareOneDiscovery) {
  JumpingClock clock;
  CatalogCache cache;
  Fingerprint fp;
  Script script{{models("a")}};
  // The coroutine uses the captures of a temporary lambda. That lambda lives until the end of the
  // full expression, which includes run(), so the captures stay valid.
  auto sources = testing::run([&]() -> rt::Awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Both refreshes are forced and no clock step lies between them. Whether the second begins
    // during the first or right after it, it takes over that outcome.
    auto a = rt::spawn(ex, refresh_cached(cache, fp.source(), true, default_deadline, script.attempt(), clock));
    auto b = rt::spawn(ex, refresh_cached(cache, fp.source(), true, default_deadline, script.attempt(), clock));
    auto first = co_await a.join();
    auto second = co_await b.join();
    std::vector<std::string> out;
    // Each join wraps the refresh result in a second layer, and both must have succeeded before
    // the source can be read.
    for (auto* r : {&first, &second})
      out.push_back(*r && **r ? (**r)->source : std::string("error"));
    co_return out;
  }());
  EXPECT_EQ(script.calls, 1);
  // Which of the two runs the discovery is not fixed, so the answers are sorted before they are
  // compared.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"cache", "live"}));
}

TEST(CatalogCache, Helpers) {
  CatalogState empty;
  auto none = cached_or_unavailable(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "model discovery failed: Harness model catalog is unavailable; retry");
  // The match ignores case, as the capitals in these two messages show.
  EXPECT_TRUE(is_auth_or_rate_limit_error("UNAUTHORIZED"));
  EXPECT_TRUE(is_auth_or_rate_limit_error("missing API Key"));
  EXPECT_FALSE(is_auth_or_rate_limit_error("boom"));
  // An error that is already a discovery error keeps its text and its kind.
  auto passed = discovery_error_from(HarnessError::model_discovery("x", ModelDiscoveryKind::Timeout));
  EXPECT_EQ(passed, (ModelDiscoveryError{"x", ModelDiscoveryKind::Timeout}));
}

}  // namespace
}  // namespace tessarin::harness::catalog
