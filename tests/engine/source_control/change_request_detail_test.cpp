// The detail of one pull request: the view reply's reading and CI summary,
// the metadata merge (head mismatch, rollup states, review requests, the
// replies that are dropped), the gh command lines of one fetch in their
// order, the written JSON form, and the diff mode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/source_control/change_request_detail.hpp"
#include "engine/source_control/review_threads.hpp"
#include "support/scripted_command_runner.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::source_control {
namespace {

using api::CiState;
using Kind = SourceControlErrorKind;

// Checks how the detail of a pull request is built from up to three gh replies, and what is left
// when one of them fails. The first tests hand reply text straight to the summary, view and merge
// functions. Those on the Detail fixture run the whole fetch on a simulated runtime, with a
// scripted runner that answers by the shape of the arguments. The view reply is required and its
// failure ends the fetch, while a failed metadata or threads reply only leaves its members
// unknown. This head commit ties the replies together, since metadata is merged in full only when
// it names the same one.
const std::string head = "0123456789abcdef0123456789abcdef01234567";

// The conclusion comes first because many cases need nothing else. The initialisers below keep the
// order of the struct's members, as C++ requires of designated ones.
api::ChangeRequestCheck check(std::string conclusion, std::string state = "", std::string status = "") {
  return {.status = std::move(status), .conclusion = std::move(conclusion), .state = std::move(state)};
}

TEST(DetailChecks, TheWordOfEachCheckDecidesTheSummary) {
  struct Case {
    std::vector<api::ChangeRequestCheck> checks;
    CiState state;
  };
  // The rows fix a ranking: a failed check outweighs a pending one, pending outweighs passed, and
  // passed outweighs skipped or neutral. So PENDING with timed_out is Failed, and SUCCESS with
  // neutral is Passed. Letter case does not matter. A check with no word at all, or with only the
  // status COMPLETED, counts as pending because nothing says how it ended.
  const std::vector<Case> cases = {
      {{}, CiState::NoChecks},
      {{check("success"), check("", "", "COMPLETED")}, CiState::Pending},
      {{check("SUCCESS"), check("neutral")}, CiState::Passed},
      {{check("SKIPPED"), check("", "NEUTRAL")}, CiState::Skipped},
      {{check("SUCCESS"), check("", "", "in_progress")}, CiState::Pending},
      {{check("", "", "")}, CiState::Pending},
      {{check("", "PENDING"), check("timed_out")}, CiState::Failed},
      {{check("", "error")}, CiState::Failed},
      {{check("", "SUCCESS", "QUEUED")}, CiState::Passed},  // state before status
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto ci = summarize_change_request_checks(cases[i].checks);
    EXPECT_EQ(ci.state.state, cases[i].state) << i;
    // Every check counts towards the total, skipped and pending ones included.
    EXPECT_EQ(ci.total_count, cases[i].checks.size()) << i;
  }
}

TEST(DetailView, NullsAreStrippedAndTheRollupMemberDecidesTheCi) {
  // A null member reads like one left out, so a null string becomes empty instead of failing the
  // decode. The rollup is the exception: null means there are no checks, while a missing member,
  // as in the next reply, means the state is unknown.
  auto with_null = read_pull_request_view(
      R"({"title":"T","number":5,"reviewDecision":null,"author":null,"statusCheckRollup":null,"changedFiles":2})");
  ASSERT_TRUE(with_null);
  EXPECT_EQ(with_null->review_decision, "");
  EXPECT_EQ(with_null->author.login, "");
  EXPECT_EQ(with_null->ci, (api::ChangeRequestCi{{CiState::NoChecks}, 0}));
  EXPECT_TRUE(with_null->status_check_rollup.empty());
  EXPECT_EQ(with_null->changed_files, 2u);

  auto without = read_pull_request_view(R"({"title":"T"})");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->ci, (api::ChangeRequestCi{{CiState::Unknown}, 0}));

  // The two entries have different forms: one has a name and a conclusion, the other a context and
  // a state. Both are read, and the single failure decides for the pair.
  auto failing = read_pull_request_view(
      R"({"statusCheckRollup":[{"name":"a","conclusion":"SUCCESS"},{"context":"b","state":"FAILURE"}]})");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->ci, (api::ChangeRequestCi{{CiState::Failed}, 2}));

  // A number sent as a string, a repeated member, a wrong type, cut JSON and plain text all end in
  // the same error kind; none gives a half-filled detail.
  for (std::string bad : {R"({"number":"5"})", R"({"title":"a","title":"b"})", R"({"isDraft":1})", "[", "nope"}) {
    auto read = read_pull_request_view(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().kind, Kind::Decode) << bad;
  }
}

// A metadata reply for `head` with the given rollup text (empty: member
// left out) and review requests.
std::string metadata(std::string rollup, std::string oid = head,
                     std::string reviews = R"("viewerLatestReviewRequest":{"id":"R1"},"reviewRequests":{"nodes":[null,{"id":"R1"}],"pageInfo":{"hasNextPage":false}})",
                     std::string errors = "") {
  // The fragments are joined as raw text, so `errors` has to bring its trailing comma, as in
  // `"errors":[],`, while `reviews` must not end with one. The comma before the rollup is added
  // here, and only when there is a rollup.
  return "{" + errors + R"("data":{"viewer":{"login":"octo"},"repository":{"pullRequest":{"headRefOid":")" + oid +
         R"(","viewerDidAuthor":true,)" + reviews + (rollup.empty() ? "" : ",\"statusCheckRollup\":" + rollup) +
         "}}}}";
}

// The detail each merge starts from, with one passed check named "view". The `checks` column can
// therefore be read directly: 1 means that check was kept, 0 that it was dropped, and 2 that the
// metadata's own checks replaced it.
api::ChangeRequestDetail viewed() {
  auto detail = read_pull_request_view(R"({"headRefOid":")" + head +
                                       R"(","statusCheckRollup":[{"name":"view","conclusion":"SUCCESS"}]})");
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_TRUE(detail);
  return *detail;
}

TEST(DetailMetadata, MergedOnlyForTheSameHeadCommit) {
  // The counts by state decide, not the nodes or the overall state: 1 neutral and 2 skipped give
  // Skipped, although both nodes say SUCCESS. The null among the nodes is left out, so 2 checks
  // are stored while the total stays 3.
  const std::string success3 =
      R"({"commit":{"oid":")" + head +
      R"("},"state":"SUCCESS","contexts":{"nodes":[{"name":"build","status":"COMPLETED","conclusion":"SUCCESS"},null,{"context":"ci/x","state":"SUCCESS","targetUrl":"u"}],"totalCount":3,"checkRunCountsByState":[{"state":"NEUTRAL","count":1},{"state":"SKIPPED","count":2}]}})";
  // One cancelled run is enough for Failed, even with the overall state SUCCESS. The counts add up
  // to 4 but 3 is expected, so the total comes from totalCount and not from a sum.
  const std::string cancelled =
      R"({"state":"SUCCESS","contexts":{"totalCount":3,"checkRunCountsByState":[{"state":"NEUTRAL","count":1},{"state":"SKIPPED","count":2},{"state":"CANCELLED","count":1}]}})";
  struct Case {
    std::string name;
    std::string reply;
    api::ChangeRequestCi ci;
    std::size_t checks;
    // No value means it cannot be told, which is not the same as false. `requested` is true when
    // the id of the viewer's latest request is among the nodes. It is false when the viewer has
    // none, or when the id is missing from a complete list. With a further page, or with no list
    // at all, it stays empty.
    std::optional<bool> authored, requested;
    std::optional<std::string> login;
  };
  // Without nodes, the view's checks survive only if the new state equals the one they gave;
  // Passed to Failed drops them. For another head commit only the login is taken over, as it does
  // not depend on the commit. A rollup of another commit keeps its total but leaves the state
  // Unknown.
  const std::vector<Case> cases = {
      {"skipped, node checks replace the view's", metadata(success3), {{CiState::Skipped}, 3}, 2, true, true, "octo"},
      {"cancelled fails; no nodes and a new state drop the view's", metadata(cancelled), {{CiState::Failed}, 3}, 0,
       true, true, "octo"},
      {"no nodes and the same state keep the view's",
       metadata(R"({"state":"SUCCESS","contexts":{"totalCount":1}})"), {{CiState::Passed}, 1}, 1, true, true, "octo"},
      {"null rollup", metadata("null"), {{CiState::NoChecks}, 0}, 0, true, true, "octo"},
      {"rollup member missing, state changed", metadata(""), {{CiState::Unknown}, 0}, 0, true, true, "octo"},
      {"another head commit", metadata(success3, std::string(40, 'f')), {{CiState::Unknown}, 0}, 0, std::nullopt,
       std::nullopt, "octo"},
      {"rollup of another commit", metadata(R"({"commit":{"oid":"x"},"state":"SUCCESS","contexts":{"totalCount":1}})"),
       {{CiState::Unknown}, 1}, 0, true, true, "octo"},
      {"request beyond the first page",
       metadata("null", head,
                R"("viewerLatestReviewRequest":{"id":"R9"},"reviewRequests":{"nodes":[{"id":"R1"}],"pageInfo":{"hasNextPage":true}})"),
       {{CiState::NoChecks}, 0}, 0, true, std::nullopt, "octo"},
      {"request not among all", metadata("null", head,
                R"("viewerLatestReviewRequest":{"id":"R9"},"reviewRequests":{"nodes":[{"id":"R1"}],"pageInfo":{"hasNextPage":false}})"),
       {{CiState::NoChecks}, 0}, 0, true, false, "octo"},
      {"no review requests", metadata("null", head, R"("reviewRequests":null)"), {{CiState::NoChecks}, 0}, 0, true,
       std::nullopt, "octo"},
      {"no request of the viewer, as GitHub leaves it null",
       R"({"data":{"viewer":{"login":"octo"},"repository":{"pullRequest":{"headRefOid":")" + head +
           R"(","viewerDidAuthor":true,"viewerLatestReviewRequest":null,"reviewRequests":{"nodes":[],"pageInfo":{"hasNextPage":false}},"statusCheckRollup":null}}}})",
       {{CiState::NoChecks}, 0}, 0, true, false, "octo"},
      {"empty errors are no errors", metadata("null", head, R"("reviewRequests":null)", R"("errors":[],)"),
       {{CiState::NoChecks}, 0}, 0, true, std::nullopt, "octo"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the merge changes the detail in place.
    auto detail = viewed();
    merge_pull_request_metadata(detail, c.reply);
    EXPECT_EQ(detail.ci, c.ci) << c.name;
    EXPECT_EQ(detail.status_check_rollup.size(), c.checks) << c.name;
    EXPECT_EQ(detail.viewer_did_author, c.authored) << c.name;
    EXPECT_EQ(detail.viewer_review_requested, c.requested) << c.name;
    EXPECT_EQ(detail.viewer_login, c.login) << c.name;
  }
}

TEST(DetailMetadata, RepliesThatDoNotReadAreDroppedWhole) {
  // Each reply has one flaw: a real error, a rollup without contexts, contexts without a total, a
  // request without an id, no repository, no data, or no JSON. Several still hold a readable
  // login, and even that must not be taken over.
  const std::vector<std::string> dropped = {
      metadata("null", head, R"("reviewRequests":null)", R"("errors":[{"message":"x"}],)"),
      metadata(R"({"state":"SUCCESS"})"),
      metadata(R"({"state":"SUCCESS","contexts":{}})"),
      metadata("null", head, R"("viewerLatestReviewRequest":{},"reviewRequests":null)"),
      R"({"data":{"viewer":{"login":"octo"},"repository":null}})",
      R"({"data":{}})",
      "not json",
  };
  for (const auto& reply : dropped) {
    auto detail = viewed();
    // Comparing with a full copy catches a change to any member, including one added later that
    // the equality covers.
    const auto before = detail;
    merge_pull_request_metadata(detail, reply);
    EXPECT_EQ(detail, before) << reply;
  }
}

struct Detail : test::SimulatedRuntime {
  std::string view_reply = R"({"title":"Fix","url":"https://github.com/o/r/pull/7","number":7,"headRefOid":")" +
                           head + R"(","reviewDecision":null,"comments":[{"id":"i1","body":"hi","author":{"login":"a"}}],)"
                                  R"("reviews":[{"id":"r1","state":"APPROVED","submittedAt":"2026-01-02T00:00:00Z"}]})";
  RunResult metadata_reply = test::gh_success(metadata("null"));
  RunResult threads_reply = test::gh_success(
      R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false},"nodes":[]}}}}})");
  // The lambda reads the reply members through `this` on each run, so a test can assign a new
  // reply after the fixture is built and the next fetch gets it.
  std::shared_ptr<test::ScriptedCommandRunner> runner =
      std::make_shared<test::ScriptedCommandRunner>([this](const CommandRequest& r) -> RunResult {
        if (r.args.at(0) == "pr") return test::gh_success(view_reply);
        // Both GraphQL calls start with "api graphql" and are told apart by length: the metadata
        // call has 10 arguments, the threads call 4. Adding arguments to the threads call would
        // send it the wrong reply.
        if (r.args.size() > 4) return metadata_reply;
        return threads_reply;
      });

  // Two results are nested here: the outer one says whether the task finished, the inner one is
  // the fetch's own. The lambda captures by reference, which holds because `finish` runs before
  // this function returns.
  FetchResult fetch(std::string url, bool diff = false) {
    auto handle = start([&]() { return fetch_pull_request_detail(*runner, url, diff); });
    auto result = finish(handle);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::unexpected(SourceControlError{});
  }
};

TEST_F(Detail, ViewThenMetadataThenThreadsWrittenInTheDetailsOrder) {
  // The host in mixed case, the query and the fragment must all be gone from the address handed to
  // gh.
  auto detail = fetch("https://GitHub.com/o/r/pull/7?x=1#top");
  ASSERT_TRUE(detail);
  ASSERT_EQ(runner->requests.size(), 3u);
  EXPECT_EQ(runner->requests[0].args,
            (std::vector<std::string>{"pr", "view", "https://github.com/o/r/pull/7", "--json",
                                      std::string(pull_request_view_fields)}));
  // gh sends -f values as strings, while -F turns 7 into a number, which the query needs for the
  // pull request number.
  EXPECT_EQ(runner->requests[1].args,
            (std::vector<std::string>{"api", "graphql", "-f", "query=" + std::string(pull_request_metadata_query), "-f",
                                      "owner=o", "-f", "name=r", "-F", "number=7"}));
  EXPECT_EQ(runner->requests[2].args, (std::vector<std::string>{"api", "graphql", "--input", "-"}));
  // Compared as text, so the order of the members counts too. Strings the view left out are
  // written empty and replyTo is written as null, while changedFiles, missing from the view, does
  // not appear.
  EXPECT_EQ(json::write(*detail),
            R"({"title":"Fix","body":"","url":"https://github.com/o/r/pull/7","number":7,"author":{"login":""},)"
            R"("baseRefName":"","baseRefOid":"","headRefName":"","headRefOid":")" + head +
            R"(","ci":{"state":"noChecks","totalCount":0},"viewerDidAuthor":true,"viewerReviewRequested":true,)"
            R"("state":"","isDraft":false,"reviewDecision":"","mergeable":"","additions":0,"deletions":0,)"
            R"("comments":[{"id":"i1","url":"","replyTo":null,"viewerDidAuthor":false,"author":{"login":"a"},)"
            R"("body":"hi","state":"","createdAt":"","submittedAt":""}],)"
            R"("reviews":[{"id":"r1","url":"","replyTo":null,"viewerDidAuthor":false,"author":{"login":""},)"
            R"("body":"","state":"APPROVED","createdAt":"","submittedAt":"2026-01-02T00:00:00Z"}],)"
            R"("reviewThreads":[],"files":[],"statusCheckRollup":[],"viewerLogin":"octo"})");
}

TEST_F(Detail, TheMetadataQueryNeedsAFullHeadCommitAndItsFailuresAreDropped) {
  struct Case {
    std::string head;
    RunResult metadata;
    bool queried;
  };
  // Upper-case hex digits count as a full commit id. The last two rows break one rule each: 39
  // digits, then 40 characters of which one is not hex. For those the query is never sent, so
  // their prepared reply goes unused.
  const std::vector<Case> cases = {
      {"0123456789ABCDEF0123456789ABCDEF01234567", test::gh_failure("boom"), true},
      {head, std::unexpected(RunError{RunErrorKind::TimedOut}), true},
      {head, CommandOutput{metadata("null"), {}, true, true}, true},
      {head.substr(1), test::gh_success(""), false},
      {head.substr(1) + "g", test::gh_success(""), false},
  };
  for (const auto& c : cases) {
    view_reply = R"({"number":7,"headRefOid":")" + c.head + R"("})";
    metadata_reply = c.metadata;
    runner->requests.clear();
    auto detail = fetch("https://github.com/o/r/pull/7");
    ASSERT_TRUE(detail) << c.head;
    // Three runs are view, metadata and threads; without a full commit id the metadata run is
    // skipped and two remain.
    EXPECT_EQ(runner->requests.size(), c.queried ? 3u : 2u) << c.head;
    // Unknown viewer flags are still written, as null, whereas an unknown login or file count is
    // left out altogether.
    EXPECT_TRUE(detail->find("viewerDidAuthor")->is_null()) << c.head;
    EXPECT_TRUE(detail->find("viewerReviewRequested")->is_null()) << c.head;
    EXPECT_EQ(detail->find("viewerLogin"), nullptr) << c.head;
    EXPECT_EQ(detail->find("changedFiles"), nullptr) << c.head;
  }
}

TEST_F(Detail, AFailedThreadReadStillAnswersTheDetail) {
  threads_reply = test::gh_success(R"({"errors":[{"message":"no"}]})");
  auto detail = fetch("https://github.com/o/r/pull/7");
  ASSERT_TRUE(detail);
  // Null says the threads could not be read; a pull request without threads gives an empty list
  // instead.
  EXPECT_TRUE(detail->find("reviewThreads")->is_null());
  EXPECT_EQ(detail->find("title")->as_string(), "Fix");
}

TEST_F(Detail, FailuresOfTheViewEndTheFetch) {
  struct Case {
    std::string url;
    RunResult view;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"https://github.com/o/r/issues/7", test::gh_success("{}"), Kind::UnsupportedRepository},
      {"http://github.com/o/r/pull/7", test::gh_success("{}"), Kind::UnsupportedRepository},
      {"https://github.com/o/r/pull/7", test::gh_failure("HTTP 401: Bad credentials"), Kind::Authentication},
      {"https://github.com/o/r/pull/7", test::gh_failure("GraphQL: Could not resolve"), Kind::CommandFailed},
      {"https://github.com/o/r/pull/7", test::gh_success("{]"), Kind::Decode},
      {"https://github.com/o/r/pull/7", CommandOutput{"{}", {}, true, true}, Kind::Decode},
      {"https://github.com/o/r/pull/7", std::unexpected(RunError{RunErrorKind::TimedOut}), Kind::Timeout},
  };
  for (const auto& c : cases) {
    // A new runner for each case, holding one queued reply, so no request or reply carries over
    // from the case before.
    runner = std::make_shared<test::ScriptedCommandRunner>();
    runner->queue(c.view);
    auto detail = fetch(c.url);
    ASSERT_FALSE(detail) << c.url;
    EXPECT_EQ(detail.error().kind, c.kind) << c.url;
    // After a failed view neither the metadata nor the threads may be asked for.
    EXPECT_LE(runner->requests.size(), 1u);
  }
}

TEST_F(Detail, TheDiffModeAnswersGhsTextWithInvalidBytesReplaced) {
  runner = std::make_shared<test::ScriptedCommandRunner>();
  // The byte ff cannot occur in UTF-8 and becomes the three bytes of U+FFFD, while the valid
  // two-byte é before it stays as it is.
  runner->queue(test::gh_success("+caf\xc3\xa9 \xff\n"));
  auto diff = fetch("https://github.com/o/r/pull/7", true);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->as_string(), "+caf\xc3\xa9 \xef\xbf\xbd\n");
  ASSERT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(runner->requests[0].args,
            (std::vector<std::string>{"pr", "diff", "https://github.com/o/r/pull/7", "--color=never"}));

  // A diff that was cut off is an error, not a shorter diff, and gh's own refusal of a large diff
  // gets the same kind. The two queued replies are used up in order by the loop.
  runner->queue(CommandOutput{std::string(10, '+'), {}, true, true});
  runner->queue(test::gh_failure("could not find pull request diff: diff too large"));
  for (int i = 0; i < 2; ++i) {
    auto failed = fetch("https://github.com/o/r/pull/7", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::Decode);
  }
}

}  // namespace
}  // namespace tessarin::engine::source_control
