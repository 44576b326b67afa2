// The checkout change-request hub on simulated time with a scripted
// provider: the first item once the first refresh succeeds, then only on
// change; the freshness windows; one refresh shared by the watches of an
// entry; the back-off while GitHub fails, with the last success kept; a
// branch switch, a requested branch, a detached HEAD; the end at shutdown.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "engine/source_control/change_request_hub.hpp"
#include "base/runtime/oneshot.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::source_control {
namespace {

using namespace std::chrono_literals;
using Kind = SourceControlErrorKind;
using Summary = registry::ChangeRequestSummary;

// Only the number and title vary between calls, and the URL follows the number: 7 gives
// ".../pull/7". Two summaries with the same number and a different title therefore differ in the
// title alone, which EmitsOnceThenOnlyOnChange uses to provoke a change.
Summary pull_request(std::uint64_t number, std::string title = "Title") {
  return Summary{.provider = "github",
                 .number = number,
                 .title = std::move(title),
                 .url = "https://github.com/me/app/pull/" + std::to_string(number),
                 .state = registry::PullRequestState::Open,
                 .base_ref = "main",
                 .head_ref = "feature"};
}

// The candidates here carry a lower-case "me:" while the owner and the remote URL say "Me". A test
// that sees "Me:topic" in a lookup therefore knows the names were rebuilt from the remote, not
// copied from this inspection.
CheckoutInspection on_branch(std::string branch) {
  return CheckoutInspection{.root = "/work/app",
                            .branch = branch,
                            .head_branch = branch,
                            .head_candidates = {"me:" + branch, branch},
                            .upstream = "origin/" + branch,
                            .remote = "origin",
                            .remote_url = "git@github.com:Me/App.git",
                            .host = "github.com",
                            .owner = "Me",
                            .name = "App",
                            .default_branch = "main"};
}

// Stands in for the GitHub lookup. Both coroutines read the public fields at the moment they
// return, so a test steers later refreshes by assigning `inspection` or `answer` between clock
// moves.
class ScriptedProvider final : public ChangeRequestProvider {
public:
  // Starts as a success; assigning std::unexpected makes the checkout itself fail to inspect,
  // which is a different case from a failing lookup in `answer`.
  std::expected<CheckoutInspection, SourceControlError> inspection = on_branch("feature");
  // The answer of every refresh until changed.
  CheckoutChangeRequest answer = std::optional<Summary>{};
  // One element for each lookup that has begun, including one still held at its gate, so the size
  // counts started refreshes and not finished ones.
  std::vector<CheckoutInspection> asked;
  // Grows in step with `asked`: asked_at[i] is the simulated time of lookup i, and the difference
  // of two neighbours is the interval the hub waited.
  std::vector<rt::Instant> asked_at;
  // Dereferenced by find_change_request without a check, so it has to be set before the first
  // lookup; the fixture does that while building the provider.
  const rt::Clock* clock = nullptr;

  // The path and the pin are ignored, so nothing a test passes as cwd influences what is
  // inspected.
  rt::Awaitable<std::expected<CheckoutInspection, SourceControlError>> inspect_checkout(
      std::filesystem::path, std::optional<GitPin>) override {
    co_return inspection;
  }
  rt::Awaitable<CheckoutChangeRequest> find_change_request(CheckoutInspection inspected,
                                                           std::optional<GitPin>) override {
    // Recorded before the gate below. Moving it after the wait would make a held refresh
    // invisible, and AWatchArrivingDuringARefreshWaitsForIt counts exactly such a refresh.
    asked.push_back(inspected);
    asked_at.push_back(clock->now());
    if (held) {
      // Each held call gets a gate of its own: the sender goes into `waiting` for release() to
      // use, and the receiver stays in this coroutine, which is suspended until the value arrives.
      auto gate = rt::oneshot<bool>();
      waiting.push_back(std::move(gate.sender));
      (void)co_await gate.receiver.recv();
    }
    // Read after the gate, so an answer assigned while a lookup is held is the one that lookup
    // returns.
    co_return answer;
  }
  // Refreshes wait until released while held.
  bool held = false;
  std::vector<rt::OneshotSender<bool>> waiting;
  // `held` is cleared first so that lookups from now on pass straight through. The exchange
  // empties `waiting` before anything is sent, so the loop runs over a list that no resumed lookup
  // can append to.
  void release() {
    held = false;
    for (auto& tx : std::exchange(waiting, {})) tx.send(true);
  }
};

// Test fixture in which one hub, one scripted provider and the simulated clock live for a single
// test. Member order matters: `hub` is constructed from `provider` and so has to be declared after
// it.
struct Hub : test::SimulatedRuntime {
  std::shared_ptr<ScriptedProvider> provider = [this] {
    auto p = std::make_shared<ScriptedProvider>();
    p->clock = &clock;
    return p;
  }();
  ChangeRequestHub hub{ChangeRequestHubOptions{.device_id = "dev-1", .source = provider, .clock = clock}};

  // The checkout id and directory are fixed, so two calls with the same branch argument name the
  // same target and can share an entry. The cwd is a subdirectory on purpose: items report the
  // inspected root "/work/app" instead.
  rpc::ReplyStreamPtr watch(std::optional<std::string> branch = std::nullopt) {
    return hub.watch(CheckoutWatchTarget{.checkout_id = "ck-1", .cwd = "/work/app/src", .branch = std::move(branch)});
  }
  // The next item of `stream` once the clock has moved at most `within`.
  std::optional<json::Value> next_within(rpc::ReplyStream& stream, rt::Duration within,
                                         rt::Duration step = std::chrono::seconds(1)) {
    // A single next() call stays pending while the clock moves in small steps, which lets timers
    // due along the way fire one after another. With `within` at 0 the clock is not moved, so only
    // an item that is available at once is returned.
    auto handle = start([&]() { return stream.next(); });
    for (rt::Duration moved{}; !handle.is_finished() && moved < within; moved += step) clock.advance(step);
    if (!handle.is_finished()) {
      // The task refers to the caller's stream, so it is aborted and the runtime run once more
      // before this function returns. No next() call is then left pending to compete with the
      // following one.
      handle.abort();
      runtime.run_ready();
      return std::nullopt;
    }
    auto step_result = finish(handle);
    EXPECT_TRUE(step_result && *step_result);
    // Three layers are unwrapped: whether the task finished, whether the stream reported an error,
    // and whether there was an item or the end. The first two also fail the test above; a normal
    // end gives nullopt just as a timeout does.
    if (!step_result || !*step_result || !**step_result) return std::nullopt;
    return ***step_result;
  }
  // A missing key and a value that is not a string both read as "", so a comparison with the
  // expected text fails without dereferencing a null pointer.
  static std::string text(const json::Value& item, std::string_view key) {
    const auto* v = item.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  }
  // Gives nullopt for a missing changeRequest as well as for a null one. When it is an object it
  // must have a "number", since that lookup is not checked.
  static std::optional<std::uint64_t> number(const json::Value& item) {
    const auto* cr = item.find("changeRequest");
    if (!cr || cr->is_null()) return std::nullopt;
    return cr->find("number")->as_uint();
  }
  // Runs before the members are destroyed, so the hub is shut down while the provider and the
  // clock still exist. ShutdownEndsEveryStream has already called shutdown() by then, so a second
  // call has to be harmless.
  ~Hub() override { hub.shutdown(); }
};

TEST(RefreshBackoff, DoublesFromTwentySecondsUpToFifteenMinutes) {
  // The delay is 20 s times 2^(failures - 1), capped at 900 s: the sixth failure gives 20 * 32 =
  // 640, the seventh would give 1280 and is cut to 900. The counts 32 and UINT32_MAX check that
  // the doubling does not overflow or wrap to a short delay.
  const std::vector<std::pair<std::uint32_t, int>> cases = {{1, 20},  {2, 40},  {3, 80},  {4, 160},  {5, 320},
                                                            {6, 640}, {7, 900}, {8, 900}, {32, 900}, {UINT32_MAX, 900}};
  for (auto [failures, seconds] : cases)
    EXPECT_EQ(refresh_backoff(failures, 20s, 900s), std::chrono::seconds(seconds)) << failures;
}

TEST(InspectionForBranch, TheRequestedBranchWithTheCurrentRemote) {
  auto rewritten = inspection_for_branch(on_branch("feature"), "other");
  EXPECT_EQ(rewritten.branch, "other");
  EXPECT_EQ(rewritten.head_branch, "other");
  // The upstream "origin/feature" belonged to the branch that was checked out, so it must not be
  // carried over to another one.
  EXPECT_EQ(rewritten.upstream, std::nullopt);
  EXPECT_EQ(rewritten.head_candidates, (std::vector<std::string>{"Me:other", "other"}));
  EXPECT_EQ(rewritten.owner, "Me");
  EXPECT_EQ(rewritten.default_branch, "main");
  auto local = on_branch("feature");
  // A plain path names no host or owner. The copied inspection still has both set, so the empty
  // host below shows that they are derived again from the remote URL; without an owner only the
  // bare branch name is left as a candidate.
  local.remote_url = "/srv/git/app.git";
  auto no_owner = inspection_for_branch(local, "other");
  EXPECT_EQ(no_owner.host, std::nullopt);
  EXPECT_EQ(no_owner.head_candidates, (std::vector<std::string>{"other"}));
}

TEST_F(Hub, EmitsOnceThenOnlyOnChange) {
  auto stream = watch();
  EXPECT_TRUE(stream->opens_with_ok);
  // A zero wait: the first refresh runs as soon as the stream is read, with no timer in front of
  // it.
  auto first = next_within(*stream, 0s);
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first, "checkoutId"), "ck-1");
  EXPECT_EQ(text(*first, "deviceId"), "dev-1");
  EXPECT_EQ(text(*first, "cwd"), "/work/app");
  EXPECT_EQ(text(*first, "branch"), "feature");
  ASSERT_TRUE(first->find("changeRequest"));
  EXPECT_TRUE(first->find("changeRequest")->is_null());
  EXPECT_FALSE(text(*first, "updatedAt").empty());

  // A pull request opened at 10 s shows after the 45 s of an empty answer;
  // the refreshes between that find nothing new emit nothing.
  clock.advance(10s);
  provider->answer = std::optional(pull_request(7));
  // The empty answer was fetched at 0 s and the clock now stands at 10 s, so the refresh at 45 s
  // comes 35 s into this wait.
  auto opened = next_within(*stream, 60s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(number(*opened), 7u);
  EXPECT_EQ(provider->asked.size(), 2u);
  EXPECT_EQ(provider->asked_at[1] - provider->asked_at[0], 45s);

  // Unchanged for 5 minutes: refreshed every 120 s, nothing emitted.
  EXPECT_FALSE(next_within(*stream, 300s));
  // The second refresh was at 45 s and this wait ended at 345 s. Steps of 120 s give refreshes at
  // 165 s and 285 s, and the one at 405 s is still to come, which makes four lookups.
  EXPECT_EQ(provider->asked.size(), 4u);
  EXPECT_EQ(provider->asked_at[2] - provider->asked_at[1], 120s);

  provider->answer = std::optional(pull_request(7, "Renamed"));
  // One second more than the 120 s window, so a refresh falls inside the wait wherever in the
  // window it starts. The number stays 7: a new title alone has to count as a change.
  auto renamed = next_within(*stream, 121s);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->find("changeRequest")->find("title")->as_string(), "Renamed");
}

TEST_F(Hub, AWatchArrivingDuringARefreshWaitsForIt) {
  provider->held = true;
  provider->answer = std::optional(pull_request(5));
  auto one = watch();
  auto two = watch();
  auto a = start([&]() { return one->next(); });
  auto b = start([&]() { return two->next(); });
  // The lookup is already recorded although it is still held, so a count of 1 proves that the
  // second stream did not begin its own.
  EXPECT_EQ(provider->asked.size(), 1u) << "the second watch waits on the entry";
  EXPECT_FALSE(a.is_finished() || b.is_finished());
  provider->release();
  runtime.run_ready();
  ASSERT_TRUE(a.is_finished() && b.is_finished());
  EXPECT_EQ(provider->asked.size(), 1u);
  auto first = finish(a), second = finish(b);
  ASSERT_TRUE(first && *first && **first && second && *second && **second);
  // Comparing the written text covers the whole item, updatedAt included, so both streams must
  // have received the result of the same refresh.
  EXPECT_EQ(json::write(***first), json::write(***second));
}

TEST_F(Hub, WatchesOfOneEntryShareItsRefreshes) {
  provider->answer = std::optional(pull_request(3));
  auto one = watch();
  auto two = watch();
  auto a = next_within(*one, 0s);
  auto b = next_within(*two, 0s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(json::write(*a), json::write(*b));
  EXPECT_EQ(provider->asked.size(), 1u);
  EXPECT_EQ(hub.entry_count(), 1u);
  // Destroying a stream is what gives up its share of the entry; there is no separate call to stop
  // watching.
  one.reset();
  EXPECT_EQ(hub.entry_count(), 1u);
  two.reset();
  EXPECT_EQ(hub.entry_count(), 0u) << "an entry goes with its last watch";
}

TEST_F(Hub, FailuresBackOffAndKeepTheLastSuccess) {
  auto& logs = test::LogCapture::instance();
  // The log capture is one instance shared by the tests in the process, so lines from earlier ones
  // would spoil the counts below.
  logs.clear();
  provider->answer = std::unexpected(SourceControlError{Kind::RateLimited});
  auto stream = watch();
  // Lookups fall at 0, 20, 60, 140, 300, 620 and 1260 s, all within 1300 s. The next would be at
  // 1260 + 900 = 2160 s, so there are six gaps and the capped delay is not among them.
  EXPECT_FALSE(next_within(*stream, 1300s)) << "no item before a first success";
  std::vector<rt::Duration> gaps;
  for (std::size_t i = 1; i < provider->asked_at.size(); ++i) gaps.push_back(provider->asked_at[i] - provider->asked_at[i - 1]);
  EXPECT_EQ(gaps, (std::vector<rt::Duration>{20s, 40s, 80s, 160s, 320s, 640s}));
  // Seven failures of the same kind leave a single line; only the first of a run is logged.
  EXPECT_EQ(logs.lines_with("change request refresh failed; retaining last success").size(), 1u);

  provider->answer = std::unexpected(SourceControlError{Kind::Timeout});
  // The wait runs from 1300 s to 2201 s and so takes in the lookup at 2160 s. It fails in a
  // different way, and that is what produces the second warning.
  EXPECT_FALSE(next_within(*stream, 901s));
  EXPECT_EQ(logs.lines_with("change request refresh failed; retaining last success").size(), 2u)
      << "one warning per new kind";

  provider->answer = std::optional(pull_request(9));
  // The change of kind did not restart the back-off: the next lookup is at 2160 + 900 = 3060 s,
  // and this wait reaches 3102 s.
  auto recovered = next_within(*stream, 901s);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(number(*recovered), 9u);

  // Failing after a success: nothing new, and a new watch still gets it.
  provider->answer = std::unexpected(SourceControlError{Kind::CommandFailed});
  EXPECT_FALSE(next_within(*stream, 200s));
  auto late = watch();
  auto kept = next_within(*late, 0s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(number(*kept), 9u);

  provider->answer = std::optional(pull_request(10));
  // After the success the failures come 120, 140 and 180 s later, and the next lookup is due at
  // 260 s. The waits of 200 s and 100 s reach past it only because the success set the failure
  // count back to zero; a 900 s delay would miss it.
  auto changed = next_within(*stream, 100s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(number(*changed), 10u);
}

TEST_F(Hub, ABranchSwitchIsANewEntryAndAnItem) {
  auto stream = watch();
  ASSERT_TRUE(next_within(*stream, 0s));
  provider->inspection = on_branch("next");
  provider->answer = std::optional(pull_request(4));
  // Shorter than the 45 s for which the empty answer stays fresh, so the item can only come from
  // noticing the new branch, not from the old entry's refresh falling due.
  auto switched = next_within(*stream, 15s);
  ASSERT_TRUE(switched);
  EXPECT_EQ(text(*switched, "branch"), "next");
  EXPECT_EQ(number(*switched), 4u);
  EXPECT_EQ(hub.entry_count(), 1u) << "the old branch's entry was released";
}

TEST_F(Hub, ARequestedBranchIsLookedUpUnderItsOwnNames) {
  auto stream = watch("topic");
  auto item = next_within(*stream, 0s);
  ASSERT_TRUE(item);
  EXPECT_EQ(text(*item, "branch"), "topic");
  ASSERT_EQ(provider->asked.size(), 1u);
  // The checkout is on "feature", yet neither its candidates nor its upstream reach the provider.
  // The capital "Me" shows that the names come from the remote's owner.
  EXPECT_EQ(provider->asked[0].head_candidates, (std::vector<std::string>{"Me:topic", "topic"}));
  EXPECT_EQ(provider->asked[0].upstream, std::nullopt);
}

TEST_F(Hub, ADetachedHeadWaitsForABranch) {
  provider->inspection = std::unexpected(SourceControlError{Kind::RepositoryUnavailable});
  auto stream = watch();
  EXPECT_FALSE(next_within(*stream, 40s));
  // Without a branch there is nothing to look up, so the failed inspection must stop the refresh
  // before it reaches the provider. The stream stays open and goes on inspecting, which is why the
  // wait below succeeds.
  EXPECT_TRUE(provider->asked.empty());
  provider->inspection = on_branch("feature");
  EXPECT_TRUE(next_within(*stream, 15s));
}

TEST_F(Hub, ShutdownEndsEveryStream) {
  auto stream = watch();
  ASSERT_TRUE(next_within(*stream, 0s));
  auto handle = start([&]() { return stream->next(); });
  // The first item has been taken and nothing has changed, so this call is truly waiting when the
  // shutdown comes.
  EXPECT_FALSE(handle.is_finished());
  hub.shutdown();
  // The waiting task needs a turn on the runtime to see the shutdown; the clock does not have to
  // move for it.
  runtime.run_ready();
  ASSERT_TRUE(handle.is_finished());
  auto step = finish(handle);
  ASSERT_TRUE(step && *step);
  // The step holds a value but no item: the stream ended without an error.
  EXPECT_FALSE(**step) << "a normal end";
}

}  // namespace
}  // namespace tessarin::engine::source_control
