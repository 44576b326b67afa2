// The request cache on the simulated clock: freshness windows, one shared
// fetch per key, the rate-limit pause, the 24-entry LRU, invalidation while
// a fetch runs, and a fetch task that dies.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/oneshot.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/source_control/request_cache.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::source_control {
namespace {

using namespace std::chrono_literals;
using Kind = SourceControlErrorKind;

FetchResult value(std::string text) { return json::Value(std::move(text)); }
FetchResult error(Kind kind) { return std::unexpected(SourceControlError{kind}); }

struct Cache : test::SimulatedRuntime {
  RequestCache cache{ex, clock};
  int fetches = 0;

  // A fetch that answers `result` at once and counts itself.
  RequestCache::Fetch answering(FetchResult result) {
    return [this, result]() -> rt::Awaitable<FetchResult> {
      ++fetches;
      co_return result;
    };
  }

  FetchResult get(const std::string& key, bool refresh, FetchResult answer) {
    auto handle = start([&, key, refresh, answer]() { return cache.fetch_shared(key, refresh, answering(answer)); });
    auto result = finish(handle);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : error(Kind::CommandFailed);
  }

  // A caller's answer; CommandFailed when its task itself failed.
  FetchResult done(rt::JoinHandle<FetchResult>& handle) {
    auto result = finish(handle);
    return result ? std::move(*result) : error(Kind::CommandFailed);
  }

  void TearDown() override { rt::block_on(runtime, cache.shutdown()); }
};

// A fetch the test finishes by sending its result.
struct HeldFetch {
  std::shared_ptr<std::optional<rt::OneshotReceiver<FetchResult>>> receiver =
      std::make_shared<std::optional<rt::OneshotReceiver<FetchResult>>>();
  std::optional<rt::OneshotSender<FetchResult>> sender;
  int* starts;

  explicit HeldFetch(int* counter) : starts(counter) {
    auto pair = rt::oneshot<FetchResult>();
    sender.emplace(std::move(pair.sender));
    receiver->emplace(std::move(pair.receiver));
  }
  RequestCache::Fetch fetch() {
    return [receiver = receiver, starts = starts]() -> rt::Awaitable<FetchResult> {
      ++*starts;
      auto got = co_await (*receiver)->recv();
      if (!got) throw std::runtime_error("the test dropped the fetch");
      co_return std::move(*got);
    };
  }
};

TEST_F(Cache, FreshnessWindowsByResultAndRefresh) {
  struct Case {
    FetchResult first;
    bool refresh;
    rt::Duration after;
    bool fetched_again;
  };
  const std::vector<Case> cases = {
      {value("page"), false, 299s, false},  {value("page"), false, 300s, true},
      {value("page"), true, 10s, false},    {value("page"), true, 14s, false},
      {value("page"), true, 15s, true},     {value("page"), true, 20s, true},
      {error(Kind::Decode), false, 59s, false}, {error(Kind::Decode), false, 60s, true},
      {error(Kind::Timeout), true, 0s, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto key = "key-" + std::to_string(n++);
    fetches = 0;
    EXPECT_EQ(get(key, false, c.first), c.first);
    clock.advance(c.after);
    auto second = get(key, c.refresh, value("again"));
    EXPECT_EQ(fetches, c.fetched_again ? 2 : 1) << key;
    EXPECT_EQ(second, c.fetched_again ? value("again") : c.first) << key;
  }
}

TEST_F(Cache, IdenticalRequestsShareOneFetch) {
  int starts = 0;
  HeldFetch held(&starts);
  auto a = start([&]() { return cache.fetch_shared("k", false, held.fetch()); });
  auto b = start([&]() { return cache.fetch_shared("k", true, held.fetch()); });
  EXPECT_EQ(starts, 1);
  held.sender->send(value("shared"));
  EXPECT_EQ(done(a), value("shared"));
  EXPECT_EQ(done(b), value("shared"));
  // The answer is stored for the next caller.
  EXPECT_EQ(get("k", false, value("other")), value("shared"));
  EXPECT_EQ(fetches, 0);
}

TEST_F(Cache, TheTextOfAStoredAnswerIsWrittenOnceAndSharedByEveryHit) {
  auto parsed = json::parse(R"({"title":"A \"quoted\" title","threads":[1,2.5,null,{"body":"\u00e9"}]})");
  ASSERT_TRUE(parsed);
  const FetchResult answer = std::move(*parsed);
  auto text = [&](const std::string& key, FetchResult result) {
    auto handle = start([&, key, result]() { return cache.fetch_shared_text(key, false, answering(result)); });
    auto got = finish(handle);
    EXPECT_TRUE(got);
    return got ? std::move(*got) : TextResult(std::unexpected(SourceControlError{Kind::CommandFailed}));
  };
  // A miss fetches and gives the answer's text; the first hit writes the
  // stored answer once, and later hits share that very text.
  auto missed = text("k", answer);
  ASSERT_TRUE(missed);
  EXPECT_EQ(**missed, json::write(*answer));
  auto first_hit = text("k", value("other"));
  auto second_hit = text("k", value("other"));
  ASSERT_TRUE(first_hit && second_hit);
  EXPECT_EQ(**first_hit, json::write(*answer));
  EXPECT_EQ(first_hit->get(), second_hit->get());
  EXPECT_EQ(fetches, 1);
  // The value path still answers the same stored answer.
  EXPECT_EQ(get("k", false, value("other")), answer);
  // A stored failure is the text path's failure too.
  auto failed = text("bad", error(Kind::Decode));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Decode);
  EXPECT_FALSE(text("bad", value("other")));
  EXPECT_EQ(fetches, 2);
}

TEST_F(Cache, ADroppedCallerStillLetsTheAnswerIn) {
  int starts = 0;
  HeldFetch held(&starts);
  auto caller = start([&]() { return cache.fetch_shared("k", false, held.fetch()); });
  caller.abort();
  (void)finish(caller);
  held.sender->send(value("late"));
  runtime.run_ready();
  EXPECT_EQ(get("k", false, value("other")), value("late"));
}

TEST_F(Cache, ARateLimitPausesEveryKeyWithoutAFreshEntry) {
  EXPECT_EQ(get("fresh", false, value("page")), value("page"));
  EXPECT_EQ(get("limited", false, error(Kind::RateLimited)), error(Kind::RateLimited));
  fetches = 0;
  EXPECT_EQ(get("other", false, value("x")), error(Kind::RateLimited));
  EXPECT_EQ(get("other", true, value("x")), error(Kind::RateLimited));
  EXPECT_EQ(get("fresh", false, value("x")), value("page"));
  EXPECT_EQ(fetches, 0);
  clock.advance(899s);
  EXPECT_EQ(get("other", false, value("x")), error(Kind::RateLimited));
  EXPECT_EQ(fetches, 0);
  clock.advance(1s);
  EXPECT_EQ(get("other", false, value("x")), value("x"));
  EXPECT_EQ(fetches, 1);
}

TEST_F(Cache, TheLeastRecentlyUsedOfTwentyFourGoes) {
  for (int i = 0; i < 24; ++i) get("k" + std::to_string(i), false, value(std::to_string(i)));
  clock.advance(400s);  // every entry stale
  // A lookup of a stale entry is a use: k0 is now the most recent...
  fetches = 0;
  get("k0", false, value("k0 again"));
  EXPECT_EQ(fetches, 1);
  clock.advance(1s);
  // ...stored again, and k1 is the least recently used.
  get("k24", false, value("24"));
  fetches = 0;
  EXPECT_EQ(get("k0", false, value("x")), value("k0 again"));
  EXPECT_EQ(get("k24", false, value("x")), value("24"));
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(get("k1", false, value("refetched")), value("refetched"));
  EXPECT_EQ(fetches, 1);
}

TEST_F(Cache, InvalidationWhileAFetchRunsStoresNothing) {
  int starts = 0;
  HeldFetch held(&starts);
  get("detail:a", false, value("old"));
  get("list:a", false, value("kept"));
  auto waiter = start([&]() { return cache.fetch_shared("detail:b", false, held.fetch()); });
  cache.invalidate_prefix("detail:");
  // A new request of the key starts its own fetch.
  int second_starts = 0;
  HeldFetch second(&second_starts);
  auto newer = start([&]() { return cache.fetch_shared("detail:b", false, second.fetch()); });
  EXPECT_EQ(second_starts, 1);
  held.sender->send(value("from the first"));
  EXPECT_EQ(done(waiter), value("from the first"));
  second.sender->send(value("from the second"));
  EXPECT_EQ(done(newer), value("from the second"));
  fetches = 0;
  EXPECT_EQ(get("detail:b", false, value("x")), value("from the second"));
  EXPECT_EQ(get("list:a", false, value("x")), value("kept"));
  EXPECT_EQ(get("detail:a", false, value("new")), value("new"));
  EXPECT_EQ(fetches, 1);
}

TEST_F(Cache, ASupersededFetchStillSetsTheRateLimit) {
  int starts = 0;
  HeldFetch held(&starts);
  auto waiter = start([&]() { return cache.fetch_shared("k", false, held.fetch()); });
  cache.invalidate_prefix("k");
  held.sender->send(error(Kind::RateLimited));
  EXPECT_EQ(done(waiter), error(Kind::RateLimited));
  fetches = 0;
  EXPECT_EQ(get("unrelated", false, value("x")), error(Kind::RateLimited));
  EXPECT_EQ(fetches, 0);
}

TEST_F(Cache, ADeadFetchFailsItsWaitersAndTheNextRequestStartsAnew) {
  int starts = 0;
  HeldFetch held(&starts);
  auto a = start([&]() { return cache.fetch_shared("k", false, held.fetch()); });
  auto b = start([&]() { return cache.fetch_shared("k", false, held.fetch()); });
  held.sender.reset();  // the fetch throws: its task ends without a result
  runtime.run_ready();
  EXPECT_EQ(done(a), error(Kind::CommandFailed));
  EXPECT_EQ(done(b), error(Kind::CommandFailed));
  EXPECT_EQ(starts, 1);
  fetches = 0;
  EXPECT_EQ(get("k", false, value("fresh start")), value("fresh start"));
  EXPECT_EQ(fetches, 1);
}

TEST_F(Cache, ShutdownAbortsRunningFetches) {
  int starts = 0;
  HeldFetch held(&starts);
  auto waiter = start([&]() { return cache.fetch_shared("k", false, held.fetch()); });
  rt::block_on(runtime, cache.shutdown());
  EXPECT_EQ(done(waiter), error(Kind::CommandFailed));
}

}  // namespace
}  // namespace tessarin::engine::source_control
