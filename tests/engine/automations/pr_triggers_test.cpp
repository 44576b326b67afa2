// Pull-request triggers: the records and their state-file form, the decoding
// of gh's GraphQL reply (CI suites, review requests, merged and skipped
// nodes), the activity between two records with its stable ids, the poller
// (baseline, the 200-record state, send before save, back-off on the
// simulated clock), and the matching that coalesces activity into pending
// entries which the round fires as one run.
#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/channel.hpp"
#include "engine/automations/pr_events.hpp"
#include "engine/automations/pr_fetch.hpp"
#include "engine/automations/pr_firing.hpp"
#include "engine/automations/pr_poller.hpp"
#include "engine/automations/trigger_match.hpp"
#include "engine/automations/trigger_state.hpp"
#include "run_fixture.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using namespace std::chrono_literals;
using std::chrono::seconds;

// Follows pull-request activity from GitHub's reply to an automation run, one stage per group of
// tests. Fetched records are compared with the saved ones, the differences become activities with
// stable ids, the poller sends them in a batch, and matching gathers them into pending entries
// that the round fires. The ids tie the stages together, since they are what lets a repeated
// activity be recognised. Most tests start from the record built here, an open pull request by
// alice, and change only the fields they are about. Time is either simulated or passed in as an
// argument.
PullRequest pr(std::uint64_t number) {
  return {.number = number, .title = "Fix", .url = "https://github.com/o/r/pull/" + std::to_string(number),
          .author = "alice", .author_association = "MEMBER", .base = "main", .head = "fix",
          .head_sha = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", .open = true};
}

TEST(PullRequestRecords, StateFileRoundTripDefaultsAndRejections) {
  PullRequest full = pr(7);
  full.labels = {"bug"};
  full.merge_sha = "m";
  full.reviews = {{.id = "R1", .author = "bob", .association = "NONE", .body = "ok", .state = "APPROVED"}};
  full.comments = {{.id = "C1", .author = "bob", .association = "NONE", .body = "hi"}};
  full.ci = Ci{.head_sha = "aaa", .state = CiState::Failed, .suite_id = "12", .failing = {"ci"}};
  const PullRequestMap state = {{7, full}, {12, pr(12)}};
  const std::string text = pull_state_json(state);
  // Entries are in numeric order: 7 comes before 12, although as text "12" would sort first.
  EXPECT_TRUE(text.starts_with(R"({"7":{"number":7,"title":"Fix","body":"",)")) << text;
  // Unset optional fields are written as null rather than left out: pull request 12 has no merge
  // commit, and comment C1 has no state.
  EXPECT_NE(text.find(R"("mergeSha":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("state":null)"), std::string::npos);
  EXPECT_EQ(pull_state_from_json(text).value(), state);
  EXPECT_EQ(pull_state_from_json("{}").value(), PullRequestMap{});

  // Leaves out "open", "ci" and the review lists, and adds an unknown key. The absent ones read as
  // false, none and empty, and the extra key is ignored.
  const std::string minimal =
      R"({"3":{"number":3,"title":"t","body":"","url":"","author":"a","authorAssociation":"","base":"main",)"
      R"("head":"h","headSha":"s","labels":[],"draft":false,"merged":false,"extra":1}})";
  const PullRequest read = pull_state_from_json(minimal).value().at(3);
  EXPECT_FALSE(read.open);
  EXPECT_FALSE(read.ci);
  EXPECT_TRUE(read.reviews.empty());

  // The 12 characters are the whole title member with its comma, so the JSON stays valid and the
  // missing title alone causes the refusal.
  std::string no_title = minimal;
  no_title.replace(no_title.find(R"("title":"t",)"), 12, "");
  EXPECT_FALSE(pull_state_from_json(no_title));
  // The record is valid but its key is not a number, and that refuses the whole state.
  EXPECT_FALSE(pull_state_from_json(R"({"x":)" + json::write(pr(1)) + "}"));
  std::string bad_ci = pull_state_from_json(text).has_value() ? text : "";
  // Replaces the 16 characters of the CI member. The search finds the right one because the
  // review's state is "APPROVED". An unknown CI state is an error, not a default.
  bad_ci.replace(bad_ci.find(R"("state":"failed")"), 16, R"("state":"unknown")");
  EXPECT_FALSE(pull_state_from_json(bad_ci));
}

// Wraps the nodes in the shape of GitHub's reply. The extra text is pasted in front of "data", so
// it has to end with its own comma.
json::Value reply(const std::string& open_nodes, const std::string& merged_nodes = "",
                  const std::string& extra = "") {
  return json::parse(R"({)" + extra + R"("data":{"repository":{"open":{"nodes":[)" + open_nodes +
                     R"(]},"merged":{"nodes":[)" + merged_nodes + "]}}}}")
      .value();
}

TEST(PullRequestFetch, RepositoryNamesAndQuery) {
  EXPECT_EQ(split_repo("octo/widgets"), (std::pair<std::string, std::string>{"octo", "widgets"}));
  // A name needs exactly one slash with text on both sides.
  for (const char* bad : {"octo", "/widgets", "octo/", "octo/widgets/extra", ""}) EXPECT_FALSE(split_repo(bad)) << bad;
  const std::string query = pull_requests_query();
  // Compared to the character, line breaks and indentation included, so a mere change of layout in
  // the query fails here.
  EXPECT_TRUE(query.starts_with("query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) {\n"
                                "           open: pullRequests(first: 40, states: [OPEN], orderBy: {field: "
                                "UPDATED_AT, direction: DESC}) { nodes { number title body url isDraft merged "
                                "state\n  mergeCommit { oid }\n"));
  EXPECT_TRUE(query.ends_with("app { slug } } } } } } } }\n         } }"));
  EXPECT_NE(query.find("merged: pullRequests(first: 10, states: [MERGED]"), std::string::npos);
}

TEST(PullRequestFetch, DecodesNodesCiAndErrors) {
  // An empty error list is not a failure. When there are errors, the first message is reported,
  // and an error without a message gets a fixed text.
  EXPECT_EQ(decode_pull_requests(reply("", "", R"("errors":[],)")).value(), PullRequestMap{});
  EXPECT_EQ(decode_pull_requests(json::parse(R"({"errors":[{"message":"bad one"},{"message":"two"}]})").value())
                .error()
                .message(),
            "bad one");
  EXPECT_EQ(decode_pull_requests(json::parse(R"({"errors":[{}]})").value()).error().message(), "GitHub error");
  EXPECT_EQ(decode_pull_requests(json::parse(R"({"data":{"repository":null}})").value()).error().message(),
            "repository not found");

  // A single queued suite does not make the state pending: the result below is Passed, with suite
  // 5.
  const std::string suites_a =
      R"("commits":{"nodes":[{"commit":{"oid":"c1","checkSuites":{"nodes":[)"
      R"({"databaseId":5,"status":"QUEUED"}]}}}]})";
  // A suite in progress outweighs a finished failure, so the state is Pending, yet "ci" is still
  // listed as failing. The suite reported is 4, the lower id, although 9 comes first.
  const std::string suites_b =
      R"("commits":{"nodes":[{"commit":{"oid":"c2","checkSuites":{"nodes":[)"
      R"({"databaseId":9,"status":"IN_PROGRESS"},{"databaseId":4,"status":"COMPLETED","conclusion":"FAILURE","app":{"slug":"ci"}}]}}}]})";
  // A timeout counts as a failure like FAILURE does. Suites 8 and 6 both belong to "ci", which is
  // listed once, and the lowest id, 6, is reported.
  const std::string suites_c =
      R"("commits":{"nodes":[{"commit":{"oid":"c3","checkSuites":{"nodes":[)"
      R"({"databaseId":8,"status":"COMPLETED","conclusion":"TIMED_OUT","app":{"slug":"ci"}},)"
      R"({"databaseId":6,"status":"COMPLETED","conclusion":"FAILURE","app":{"slug":"ci"}},)"
      R"({"databaseId":7,"status":"COMPLETED","conclusion":"SUCCESS","app":{"slug":"lint"}}]}}}]})";
  const std::string nodes =
      R"({"number":1,"state":"OPEN","title":"One","author":{"login":"a"},"labels":{"nodes":[{"name":"x"},{}]},)"
      R"("reviewRequests":{"nodes":[{"requestedReviewer":{"slug":"core"}},{"requestedReviewer":{"login":"alice"}},{"requestedReviewer":{}}]},)"
      R"("reviews":{"nodes":[{"id":"R","author":{"login":"b"},"state":"APPROVED","body":"ok"}]},)"
      R"("reviewThreads":{"nodes":[{"comments":{"nodes":[{"id":"T1"},{"id":"T2"}]}},{"comments":{"nodes":[{"id":"T3"}]}}]},)" +
      suites_a + R"(},{"number":2,"state":"OPEN",)" + suites_b + R"(},{"number":3,"state":"OPEN",)" + suites_c +
      R"(},{"number":4,"state":"OPEN"},{"number":"5"},{"number":9,"state":"OPEN","title":"stale"})";
  // Number 9 is in both lists, and the merged node replaces the stale open one. The node whose
  // number is the text "5" is skipped, which leaves 1, 2, 3, 4 and 9.
  const PullRequestMap got =
      decode_pull_requests(reply(nodes, R"({"number":9,"state":"MERGED","merged":true,"mergeCommit":{"oid":"m9"}})"))
          .value();
  ASSERT_EQ(got.size(), 5u);
  const PullRequest& one = got.at(1);
  // A label without a name is kept as an empty text, but a reviewer with neither login nor slug is
  // dropped. Reviewers come out sorted, users and teams together.
  EXPECT_EQ(one.labels, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(one.review_requests, (std::vector<std::string>{"alice", "core"}));
  EXPECT_EQ(one.reviews.at(0).state, "APPROVED");
  // The comments of both threads, two and one, end up in one flat list.
  ASSERT_EQ(one.review_comments.size(), 3u);
  EXPECT_FALSE(one.review_comments[0].state);
  EXPECT_EQ(one.ci, (Ci{.head_sha = "c1", .state = CiState::Passed, .suite_id = "5"}));
  EXPECT_EQ(got.at(2).ci, (Ci{.head_sha = "c2", .state = CiState::Pending, .suite_id = "4", .failing = {"ci"}}));
  EXPECT_EQ(got.at(3).ci, (Ci{.head_sha = "c3", .state = CiState::Failed, .suite_id = "6", .failing = {"ci"}}));
  EXPECT_FALSE(got.at(4).ci);
  EXPECT_FALSE(got.contains(5));
  EXPECT_TRUE(got.at(9).merged);
  EXPECT_FALSE(got.at(9).open);
  EXPECT_EQ(got.at(9).merge_sha, "m9");
}

// Joins id and summary so that one comparison covers both. No result and an empty result look the
// same here.
std::vector<std::string> ids(const std::optional<std::vector<PullActivity>>& events) {
  std::vector<std::string> out;
  if (events)
    for (const PullActivity& e : *events) out.push_back(e.id + " | " + e.summary);
  return out;
}

TEST(PullRequestEvents, TheActivityTableWithViewerRules) {
  // Written differently from the authors "octo" and "OCTO" below, so the viewer rules hold only if
  // case is ignored.
  const std::optional<std::string> viewer = "Octo";
  PullRequest draft = pr(7);
  draft.draft = true;
  PullRequest merged = pr(8);
  merged.open = false;
  merged.merged = true;
  merged.merge_sha = "mmm";
  PullRequest closed = pr(9);
  closed.open = false;
  // First sight.
  EXPECT_EQ(ids(derive_pr_events({}, viewer, pr(7))), (std::vector<std::string>{"pr:7:opened:opened | opened"}));
  // A draft seen for the first time is silent, and its opened activity comes later, when it is
  // marked ready. A pull request first seen closed without a merge is silent too.
  EXPECT_TRUE(ids(derive_pr_events({}, viewer, draft)).empty());
  EXPECT_EQ(ids(derive_pr_events({}, viewer, merged)), (std::vector<std::string>{"pr:8:merged:mmm | merged"}));
  EXPECT_TRUE(ids(derive_pr_events({}, viewer, closed)).empty());

  const PullRequestMap before = {{7, draft}};
  PullRequest now = draft;
  now.draft = false;
  now.head_sha = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  now.labels = {"bug"};
  now.review_requests = {"core"};
  now.ci = Ci{.head_sha = "bbbbbbbbbb", .state = CiState::Failed, .suite_id = "42", .failing = {"ci", "lint"}};
  // The viewer's own review R1 gives nothing, while R2 by bob is reported.
  now.reviews = {{.id = "R1", .author = "octo", .association = "OWNER", .body = "mine"},
                 {.id = "R2", .author = "bob", .association = "NONE", .body = "no", .state = "CHANGES_REQUESTED"}};
  // The viewer's own comment still gives a command activity, so people can command their own
  // automations, but no comment activity.
  now.comments = {{.id = "C1", .author = "OCTO", .association = "OWNER", .body = "/tessarin fix"}};
  // Gives a command activity although "nit" is no command: the text is not looked at here but
  // later, when a trigger picks its activities.
  now.review_comments = {{.id = "C2", .author = "bob", .association = "NONE", .body = "nit"}};
  const auto events = derive_pr_events(before, viewer, now);
  EXPECT_EQ(ids(events), (std::vector<std::string>{
                             "pr:7:opened:ready | marked ready for review",
                             "pr:7:pushed:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb | pushed bbbbbbb",
                             "pr:7:label:bug | labeled bug",
                             "pr:7:review_requested:core | review requested from core",
                             "pr:7:ci_failed:bbbbbbb:42 | CI failed (ci, lint)",
                             "pr:7:review:R2 | bob reviewed (changes requested)",
                             "pr:7:command:C1 | OCTO commented",
                             "pr:7:command:C2 | bob commented",
                             "pr:7:comment:C2 | bob commented",
                         }));
  // Index 5 is the review R2 and index 8 the comment C2. Being marked ready has no known actor.
  EXPECT_EQ(events->at(5).actor, "bob");
  EXPECT_EQ(events->at(5).detail, "no");
  EXPECT_EQ(events->at(8).author_association, "NONE");
  EXPECT_FALSE(events->at(0).actor);

  // Nothing new the next time; a comment moved between lists is not new; the
  // same commit passing fires once.
  PullRequest later = now;
  later.comments = now.review_comments;
  later.review_comments = now.comments;
  EXPECT_TRUE(ids(derive_pr_events({{7, now}}, viewer, later)).empty());
  later.ci->state = CiState::Passed;
  later.ci->suite_id = "43";
  EXPECT_EQ(ids(derive_pr_events({{7, now}}, viewer, later)),
            (std::vector<std::string>{"pr:7:ci_passed:bbbbbbb:43 | CI passed"}));
  // Going from failed to pending is silent, but the failure after it is reported again under the
  // same id, so telling the two apart is left to whoever keeps the ids.
  PullRequest pending = now;
  pending.ci->state = CiState::Pending;
  EXPECT_TRUE(ids(derive_pr_events({{7, now}}, viewer, pending)).empty());
  EXPECT_EQ(ids(derive_pr_events({{7, pending}}, viewer, now)),
            (std::vector<std::string>{"pr:7:ci_failed:bbbbbbb:42 | CI failed (ci, lint)"}));
  // A push after the pull request closed fires nothing; its merge does.
  PullRequest done = now;
  // The head changes as well, but only the merge is reported. With no merge commit known, the id
  // ends right after the colon.
  done.open = false;
  done.merged = true;
  done.head_sha = "cccc";
  EXPECT_EQ(ids(derive_pr_events({{7, now}}, std::nullopt, done)), (std::vector<std::string>{"pr:7:merged: | merged"}));
  // A hash shorter than seven characters comes back whole.
  EXPECT_EQ(short_sha("abc"), "abc");
}

// The poller on a simulated clock with a scripted fetch.
struct PollFixture {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  rt::SimClock clock;
  test::TempDir dir;
  std::filesystem::path state = dir.path() / "pr.json";
  rt::Channel<TriggerBatch> channel = rt::unbounded_channel<TriggerBatch>();
  // Guards the script and the fetch times, which the worker thread uses while the test thread
  // reads them.
  std::mutex mutex;
  std::vector<Result<PullRequestMap>> script;  // answers in turn; the last repeats
  std::vector<rt::Instant> fetched_at;
  int logins = 0;
  rt::JoinHandle<void> task;

  // The script has to hold at least one answer before this call, because the first fetch can run
  // at once.
  void start(seconds period) {
    PrPollOptions options{.repo = "o/r", .state_file = state, .period = period, .sender = channel.sender,
                          .clock = clock, .env = env::Environment::from_process()};
    options.fetch = [this](std::string) -> rt::Awaitable<Result<PullRequestMap>> {
      std::lock_guard lock(mutex);
      fetched_at.push_back(clock.now());
      // The current call is already recorded, so its index is the size less one, capped at the
      // last answer: with four answers the fifth call gets index 3 again.
      const std::size_t i = std::min(fetched_at.size() - 1, script.size() - 1);
      co_return script[i];
    };
    // Unknown on the first call and known from the second, which shows whether the poller asks
    // again and when it stops.
    options.login = [this]() -> rt::Awaitable<std::optional<std::string>> {
      ++logins;
      co_return logins >= 2 ? std::optional<std::string>("octo") : std::nullopt;
    };
    task = rt::spawn(runtime.executor(), poll_pull_requests(std::move(options)));
  }
  ~PollFixture() {
    if (task) task.abort();
  }
  std::size_t fetches() {
    std::lock_guard lock(mutex);
    return fetched_at.size();
  }
  // Waits until the poller has fetched `n` times and sleeps again.
  bool until_fetches(std::size_t n) {
    // While the poller sleeps and has fetched too rarely, the clock moves in steps of 60 seconds,
    // so a period of 300 takes five. The waits used here are multiples of 60, which is why the
    // fetch times come out exact.
    for (int i = 0; i < 20000; ++i) {
      // The fetch is counted before its result is sent and saved, so the count alone is not
      // enough. A timer that is still pending 5 ms later shows that the poller is done and asleep.
      if (fetches() >= n && clock.pending_timers() > 0) {
        std::this_thread::sleep_for(5ms);
        if (clock.pending_timers() > 0) return true;
      }
      if (clock.pending_timers() > 0 && fetches() < n) clock.advance(seconds{60});
      else std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Counted from the start of the simulated clock. A fetch that has not happened makes at() throw.
  seconds fetch_time(std::size_t i) {
    std::lock_guard lock(mutex);
    return std::chrono::duration_cast<seconds>(fetched_at.at(i) - rt::Instant{});
  }
};

TEST(PullRequestPoller, BaselineThenActivityAndTheStateLimit) {
  PollFixture f;
  PullRequestMap many;
  // Five more than the 200 records the state keeps.
  for (std::uint64_t n = 1; n <= 205; ++n) many.emplace(n, pr(n));
  PullRequestMap pushed = many;
  pushed.at(205).head_sha = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // 1 to 5 drop out of the state again after the second fetch; the third
  // fetch no longer returns them.
  PullRequestMap unchanged = pushed;
  for (std::uint64_t n = 1; n <= 5; ++n) unchanged.erase(n);
  // If the third answer still held 1 to 5, they would be reported as opened once more, since the
  // saved state has dropped them again.
  f.script = {many, pushed, unchanged};
  f.start(seconds{300});
  ASSERT_TRUE(f.until_fetches(1));
  EXPECT_FALSE(f.channel.receiver.try_recv()) << "the first fetch is the baseline";
  // Can be read at this point because the poller saves before it goes to sleep.
  PullRequestMap saved = pull_state_from_json(fs::read_file(f.state).value()).value();
  EXPECT_EQ(saved.size(), 200u);
  EXPECT_EQ(saved.begin()->first, 6u) << "the smallest numbers go first";

  ASSERT_TRUE(f.until_fetches(2));
  std::optional<TriggerBatch> batch = f.channel.receiver.try_recv();
  ASSERT_TRUE(batch);
  const auto& pulls = std::get<batch::PullRequests>(*batch);
  EXPECT_EQ(pulls.repo, "o/r");
  ASSERT_EQ(pulls.pulls.size(), 6u) << "205 pushed, and 1 to 5 forgotten come back as new";
  // Pull requests come in ascending order, so index 0 is number 1 and index 5 is number 205.
  EXPECT_EQ(pulls.pulls[0].activities.at(0).id, "pr:1:opened:opened");
  EXPECT_EQ(pulls.pulls[5].activities.at(0).summary, "pushed bbbbbbb");
  EXPECT_TRUE(pulls.pulls[5].fetch_head_by_ref);
  EXPECT_EQ(pulls.login, "octo") << "the login is asked again until known";
  // Nothing changed: no batch.
  ASSERT_TRUE(f.until_fetches(3));
  EXPECT_FALSE(f.channel.receiver.try_recv());
  // The third poll does not ask, since the login is known after the second call.
  EXPECT_EQ(f.logins, 2);
}

TEST(PullRequestPoller, BacksOffAfterFailuresOnTheSimulatedClock) {
  // The first value is the wait before the next try, the second the delay to pass in after another
  // failure. The delay doubles up to 1800, and the wait is that less the period: 1200 doubles to
  // 2400, is capped at 1800, and less 300 gives 1500.
  EXPECT_EQ(next_pr_backoff(seconds{300}, seconds{300}), std::pair(seconds{300}, seconds{600}));
  EXPECT_EQ(next_pr_backoff(seconds{1200}, seconds{300}), std::pair(seconds{1500}, seconds{1800}));
  EXPECT_EQ(next_pr_backoff(seconds{1800}, seconds{1800}), std::pair(seconds{0}, seconds{1800}));

  PollFixture f;
  ASSERT_TRUE(write_state_file(f.state, "{}").has_value());  // a baseline without pull requests
  f.script = {fail("gh: not signed in"), fail("gh: not signed in"), fail("gh: not signed in"), PullRequestMap{{3, pr(3)}}};
  f.start(seconds{300});
  // The fifth fetch repeats the successful answer and shows that after a success the normal period
  // of 300 applies again.
  ASSERT_TRUE(f.until_fetches(5));
  // 0 fails (+300), 300 fails (+900), 1200 fails (+1500), 2700 succeeds, 3000.
  EXPECT_EQ(f.fetch_time(1), seconds{300});
  EXPECT_EQ(f.fetch_time(2), seconds{1200});
  EXPECT_EQ(f.fetch_time(3), seconds{2700});
  EXPECT_EQ(f.fetch_time(4), seconds{3000});
  std::optional<TriggerBatch> batch = f.channel.receiver.try_recv();
  ASSERT_TRUE(batch) << "an empty saved state is a baseline: pull request 3 is new";
  EXPECT_EQ(std::get<batch::PullRequests>(*batch).pulls.at(0).activities.at(0).id, "pr:3:opened:opened");
}

// The comment text is stored as the activity's detail, which is what a command prefix is compared
// with.
PullActivity activity(std::string id, PullActivityKind kind, std::string summary,
                      std::optional<std::string> comment = std::nullopt,
                      std::optional<std::string> association = std::nullopt) {
  return {.id = std::move(id), .kind = kind, .summary = std::move(summary), .actor = "bob",
          .author_association = std::move(association), .detail = std::move(comment)};
}

TEST(PullRequestMatching, KeptActivitiesByKindStateAndCommand) {
  PullRequestInfo pull{.number = 7, .open = true};
  pull.activities = {
      activity("a", PullActivityKind::Opened, "opened"),
      activity("b", PullActivityKind::CiFailed, "CI failed"),
      activity("c", PullActivityKind::CommentCommand, "bob commented", "  /tessarin fix it", "member"),
      activity("d", PullActivityKind::CommentCommand, "bob commented", "please /tessarin fix", "MEMBER"),
      activity("e", PullActivityKind::CommentCommand, "bob commented", "/tessarin go", "CONTRIBUTOR"),
      activity("f", PullActivityKind::CommentCommand, "bob commented", std::nullopt, "OWNER"),
  };
  // Joins the one-letter ids, so a single text shows which activities were kept and in what order.
  auto kept = [&](const api::PrTrigger& trigger, const PullRequestInfo& p) {
    std::string out;
    for (const PullActivity& a : kept_pull_activities(trigger, p)) out += a.id;
    return out;
  };
  const api::PrTrigger all{.events = {api::PrEvent::Opened, api::PrEvent::CiFailed, api::PrEvent::CommentCommand},
                           .filters = {}};
  // Spaces before the command are skipped, so c stays. In d the command is not at the start, and f
  // has no text, so both are dropped.
  EXPECT_EQ(kept(all, pull), "abce");
  api::PrTrigger trusted = all;
  trusted.filters = {{.field = api::FilterField::AuthorAssociation, .op = api::FilterOp::Equals,
                      .value = std::string("MEMBER")}};
  // The filter looks at the commenter's association: e is a CONTRIBUTOR and goes, while "member"
  // passes in lower case. The opened and CI activities have no association and stay.
  EXPECT_EQ(kept(trusted, pull), "abc");
  api::PrTrigger prefixed = all;
  prefixed.command_prefix = "/bot";
  // No comment starts with "/bot". The prefix has no effect on activities that are not commands.
  EXPECT_EQ(kept(prefixed, pull), "ab");
  PullRequestInfo closed = pull;
  closed.open = false;
  // Closing drops the CI failure but keeps the opening and the commands.
  EXPECT_EQ(kept(all, closed), "ace");
}

TEST(PullRequestMatching, ActivityCoalescesIntoOneRun) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  a.triggers = {api::PrTrigger{.events = {api::PrEvent::Opened, api::PrEvent::Pushed, api::PrEvent::CiFailed},
                               .filters = {},
                               .coalesce_seconds = 60}};
  a = f.put(a, f.now);
  // Answers "o/r" for any project, so matching depends only on the repository named in the batch.
  RepoLookup repo_of = [](ProjectInfo) -> rt::Awaitable<std::optional<std::string>> { co_return "o/r"; };
  PullRequestInfo pull{.number = 7, .open = true, .title = "Fix", .body = "Body", .url = "u", .author = "alice",
                       .base = "main", .head = "fix", .head_sha = "abc123", .fetch_head_by_ref = true,
                       .failing_checks = std::vector<std::string>{"ci", "lint"}};
  pull.activities = {activity("pr:7:opened:opened", PullActivityKind::Opened, "opened")};
  batch::PullRequests first{.repo = "o/r", .pulls = {pull}};
  ASSERT_TRUE(f.await(match_pr_batch(f.host, first, f.now, repo_of)).has_value());
  // Another repository's batch is not this automation's.
  batch::PullRequests elsewhere{.repo = "o/other", .pulls = {pull}};
  ASSERT_TRUE(f.await(match_pr_batch(f.host, elsewhere, f.now, repo_of)).has_value());

  const Timestamp later = f.now + 30s;
  pull.title = "Fix it";
  // The first activity is sent again with two new ones. Its id is already pending, so the entry
  // ends up with three activities, not four.
  pull.activities = {activity("pr:7:opened:opened", PullActivityKind::Opened, "opened"),
                     activity("pr:7:pushed:abc123", PullActivityKind::Pushed, "pushed abc123"),
                     activity("pr:7:ci_failed:abc123:4", PullActivityKind::CiFailed, "CI failed (ci, lint)")};
  batch::PullRequests second{.repo = "o/r", .pulls = {pull}};
  ASSERT_TRUE(f.await(match_pr_batch(f.host, second, later, repo_of)).has_value());
  ASSERT_EQ(f.host->pending_pulls().size(), 1u);
  EXPECT_EQ(f.host->pending_pulls().earliest_due(), f.now + 60s) << "the first activity's window";
  // The due time is inclusive: nothing at 59 seconds, the entry at 60.
  EXPECT_TRUE(f.host->pending_pulls().take_due(f.now + 59s).empty());

  std::vector<PendingPull> due = f.host->pending_pulls().take_due(f.now + 60s);
  ASSERT_EQ(due.size(), 1u);
  const FiredEvent event = pull_event(due[0], f.now + 60s);
  // The label lists the summaries in order of arrival, while the event id is that of the last
  // activity.
  EXPECT_EQ(event.trigger.label, "PR #7: opened, pushed abc123, CI failed (ci, lint)");
  EXPECT_EQ(event.trigger.event_id, "pr:7:ci_failed:abc123:4");
  EXPECT_EQ(event.event_ids.size(), 3u);
  // The pull request asks for its head by ref, so the ref is built from the number, and the base
  // is the head commit rather than the branch "main".
  EXPECT_EQ(event.fetch, "pull/7/head");
  EXPECT_EQ(event.base_ref, "abc123");
  // The title from the second batch replaces the one stored by the first.
  EXPECT_EQ(*event.vars.find("pr.title"), "Fix it");
  EXPECT_EQ(*event.vars.find("repo"), "o/r");
  ASSERT_EQ(event.sections.size(), 3u);
  EXPECT_EQ(event.sections[2].label, "Failing checks");
  EXPECT_EQ(event.sections[2].text, "ci\nlint");

  // Fired through the round's step; the same activity afterwards is known.
  f.host->pending_pulls().add(a.id, "o/r", pull, pull.activities, f.now);
  ASSERT_TRUE(f.await(fire_pull_events(f.host, f.now + 60s, EventTasks{})).has_value());
  ASSERT_EQ(f.runs_of(a.id).size(), 1u);
  EXPECT_EQ(f.runs_of(a.id)[0].trigger.kind, TriggerKind::Pr);
  // The fired run has recorded the three ids, so the same batch 90 seconds on adds nothing to the
  // pending entries.
  ASSERT_TRUE(f.await(match_pr_batch(f.host, second, f.now + 90s, repo_of)).has_value());
  EXPECT_EQ(f.host->pending_pulls().size(), 0u);
}

}  // namespace
}  // namespace tessarin::engine::automations
