// GetChangeRequest, GetChangeRequestDiff and PostChangeRequestComment over
// a scripted gh and the real request cache: the commit checks before any
// run, the compare call, the keys that share or part fetches, and the
// comment post that makes the detail stale but not the diff.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "engine/source_control/change_request_comment.hpp"
#include "engine/source_control/change_request_fetch.hpp"
#include "support/scripted_command_runner.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::source_control {
namespace {

using namespace std::chrono_literals;
using Kind = SourceControlErrorKind;

// Runs the fetch and comment functions against a SourceControl with a store in a temporary
// directory, and counts gh runs to tell a cached answer from a new one. The scripted runner writes
// the current run number into view titles and pull request diffs, so a reply's text shows which
// run made it. Tests go through `get` and `post`, which start the call on the simulated runtime
// and wait for it to finish. Teardown shuts the SourceControl down while the runner and the
// store's directory still exist.
const std::string url = "https://github.com/o/r/pull/7";
const std::string base = "1111111111111111111111111111111111111111";
// Mixed case on purpose of comparison: the compare path and the cache key below contain it
// unchanged, so ids are not lower-cased on the way.
const std::string head = "ABCDEF0123456789abcdef0123456789ABCDEF01";

struct Requests : test::SimulatedRuntime {
  // Declared before source_control, so it is destroyed after it and the database file's directory
  // outlives its user.
  test::TempDir dir;
  std::vector<std::string> posted_bodies;
  RunResult post_reply = test::gh_success(
      R"({"node_id":"IC_1","html_url":"https://github.com/o/r/pull/7#issuecomment-1","body":"hi","user":{"login":"octo"},"created_at":"2026-03-01T00:00:00Z"})");
  std::shared_ptr<test::ScriptedCommandRunner> runner =
      std::make_shared<test::ScriptedCommandRunner>([this](const CommandRequest& r) -> RunResult {
        const auto& a = r.args;
        // The order of the branches matters: "pr diff" must be caught before the general "pr". The
        // run being answered is already in the list, so the first one is number 1.
        if (a.at(0) == "pr" && a.at(1) == "diff") return test::gh_success("pr diff " + std::to_string(runs()));
        if (a.at(0) == "pr") return test::gh_success(R"({"title":"run )" + std::to_string(runs()) + R"("})");
        if (a.at(0) == "api" && a.at(1) == "--method") return post_reply;
        if (a.at(0) == "api" && a.at(1).starts_with("repos/")) return test::gh_success("compare " + a.at(1));
        // What remains is the threads query. The view reply above has no head commit, so a detail
        // here takes two runs, view and threads, with no metadata query.
        return test::gh_success(
            R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false},"nodes":[]}}}}})");
      });
  std::unique_ptr<SourceControl> source_control = std::make_unique<SourceControl>(SourceControlOptions{
      .runner = runner,
      .store = std::make_shared<ChangeRequestStore>(dir / "pull-requests.sqlite3", clock),
      .executor = ex,
      .clock = clock,
      .env = env::Environment::from({})});

  std::size_t runs() const { return runner->requests.size(); }
  void TearDown() override { rt::block_on(runtime, source_control->shutdown()); }

  FetchResult get(api::GetChangeRequestDiffParams params, bool diff) {
    auto handle = start([&]() { return get_change_request(*source_control, params, diff); });
    auto result = finish(handle);
    EXPECT_TRUE(result);
    // If the task never finished, the expectation above has already failed, and a default error
    // gives the caller something to return with.
    return result ? std::move(*result) : std::unexpected(SourceControlError{});
  }
  std::expected<api::ChangeRequestComment, SourceControlError> post(std::string body, std::string at = url) {
    auto handle = start([&]() { return post_change_request_comment(*source_control, {at, body}); });
    auto result = finish(handle);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::unexpected(SourceControlError{});
  }
  static api::GetChangeRequestDiffParams params(std::optional<std::string> h = std::nullopt,
                                                std::optional<std::string> b = std::nullopt, bool refresh = false) {
    return {.url = url, .refresh = refresh, .head_ref_oid = std::move(h), .base_ref_oid = std::move(b)};
  }
};

TEST_F(Requests, CommitIdsAreCheckedBeforeAnyRun) {
  struct Case {
    std::optional<std::string> head, base;
  };
  // A commit id must be exactly 40 hex digits, because it becomes part of the compare path. The
  // rows try 39 characters, 41, a letter outside hex, an empty string and a path. The empty string
  // is refused too: it is not treated as an id left out.
  const std::vector<Case> cases = {
      {base.substr(1), std::nullopt}, {base + "1", base}, {head, "g" + base.substr(1)}, {std::string(), std::nullopt},
      {std::nullopt, "../../../../user"},
  };
  for (bool diff : {false, true}) {
    for (const auto& c : cases) {
      auto reply = get(params(c.head, c.base), diff);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, Kind::Decode);
    }
  }
  auto elsewhere = get({.url = "https://github.com/o/r/pull/7/files"}, true);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, Kind::UnsupportedRepository);
  // Covers all 11 calls above: five cases in both forms, and the address with /files.
  EXPECT_EQ(runs(), 0u);
}

TEST_F(Requests, BothCommitsCompareBaseToHeadAndEachFormHasItsOwnKey) {
  auto compared = get(params(head, base), true);
  ASSERT_TRUE(compared);
  EXPECT_EQ(compared->as_string(), "compare repos/o/r/compare/" + base + "..." + head);
  EXPECT_EQ(runner->requests.back().args,
            (std::vector<std::string>{"api", "repos/o/r/compare/" + base + "..." + head, "-H",
                                      "Accept: application/vnd.github.diff"}));
  // Swapped commits, one commit only, the detail: each another fetch.
  auto swapped = get(params(base, head), true);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->as_string(), "compare repos/o/r/compare/" + head + "..." + base);
  // One commit alone cannot be compared, so this falls back to "pr diff", yet it keeps a key of
  // its own.
  auto current = get(params(head), true);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->as_string(), "pr diff 3");  // the runs so far, this one included
  auto detail = get(params(head, base), false);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->find("title")->as_string(), "run 4");
  // Five runs by now: two compares, one "pr diff", and the view and threads of the detail.
  const auto after_four = runs();

  // The same requests again are answered from the cache.
  EXPECT_EQ(get(params(head, base), true)->as_string(), compared->as_string());
  EXPECT_EQ(get(params(head), true)->as_string(), "pr diff 3");
  EXPECT_EQ(*get(params(head, base), false), *detail);
  EXPECT_EQ(runs(), after_four);
  // The key joins the form, the address, the head and the base with colons. An id left out leaves
  // its place empty, so a head alone and a base alone cannot share a key.
  EXPECT_EQ(change_request_fetch_key(false, url, params()), "false:" + url + "::");
  EXPECT_EQ(change_request_fetch_key(true, url, params(head)), "true:" + url + ":" + head + ":");
}

TEST_F(Requests, APostedCommentMakesTheDetailStaleButNotTheDiff) {
  // Fills three cache entries: the plain detail with runs 1 and 2, the diff with run 3, and the
  // detail for two commits with runs 4 and 5.
  ASSERT_TRUE(get(params(), false));
  ASSERT_TRUE(get(params(), true));
  ASSERT_TRUE(get(params(head, base), false));
  const auto before = runs();

  auto comment = post("  hi\n");
  ASSERT_TRUE(comment);
  EXPECT_EQ(json::write(*comment),
            R"({"id":"IC_1","url":"https://github.com/o/r/pull/7#issuecomment-1","replyTo":null,"viewerDidAuthor":true,)"
            R"("author":{"login":"octo"},"body":"hi","state":"","createdAt":"2026-03-01T00:00:00Z","submittedAt":""})");
  // A reference into the runner's list, used only before the next fetch adds to that list.
  const auto& sent = runner->requests.back();
  EXPECT_EQ(sent.args, (std::vector<std::string>{"api", "--method", "POST", "repos/o/r/issues/7/comments", "--input", "-"}));
  EXPECT_EQ(sent.stdin_bytes, R"({"body":"  hi\n"})");  // posted untrimmed
  EXPECT_EQ(runs(), before + 1);

  auto detail = get(params(), false);  // within its 300-second window
  ASSERT_TRUE(detail);
  // A cached answer would still say "run 1"; being inside the window must not be enough after a
  // comment.
  EXPECT_NE(detail->find("title")->as_string(), "run 1");
  ASSERT_TRUE(get(params(head, base), false));
  // Still the text of run 3, so the post left the diff's entry alone.
  EXPECT_EQ(get(params(), true)->as_string(), "pr diff 3");
  // With 5 runs before, this is 5 + 1 + 4 = 10: the post, then two runs for each detail, including
  // the one keyed by commits.
  EXPECT_EQ(runs(), before + 1 + 2 * 2);  // two details of view and threads each
}

TEST_F(Requests, CommentBodiesRepliesAndFailures) {
  // The limit itself is still allowed; one more character is not.
  EXPECT_TRUE(is_postable_comment(std::string(60000, 'x')));
  EXPECT_FALSE(is_postable_comment(std::string(60001, 'x')));
  EXPECT_FALSE(is_postable_comment(" \n\t\xe2\x80\x83\n"));  // an em space is white space too
  EXPECT_TRUE(is_postable_comment("\n\nok\n\n"));

  struct Case {
    std::string name;
    std::string body;
    std::string at;
    RunResult reply;
    std::optional<Kind> kind;
    std::size_t runs;
  };
  // The last column separates refusals before the post, with 0 runs, from failures of its reply,
  // with 1. Only `body` is required in a reply. The row after the rate limit still expects a run,
  // so one limited post does not hold back the next.
  const std::vector<Case> cases = {
      {"blank", "  \n", url, test::gh_success("{}"), Kind::Decode, 0},
      {"below the pull request", "x", url + "/files", test::gh_success("{}"), Kind::UnsupportedRepository, 0},
      {"another host", "x", "https://example.com/o/r/pull/7", test::gh_success("{}"), Kind::UnsupportedRepository, 0},
      {"bare reply", "x", url, test::gh_success(R"({"body":"x"})"), std::nullopt, 1},
      {"reply without body", "x", url, test::gh_success(R"({"node_id":"IC"})"), Kind::Decode, 1},
      {"reply not JSON", "x", url, test::gh_success("<html>"), Kind::Decode, 1},
      {"cut reply", "x", url, CommandOutput{R"({"body":"x"})", {}, true, true}, Kind::Decode, 1},
      {"rate limited", "x", url, test::gh_failure("API rate limit exceeded"), Kind::RateLimited, 1},
      {"not found", "x", url, test::gh_failure("HTTP 404: Not Found"), Kind::CommandFailed, 1},
  };
  for (const auto& c : cases) {
    post_reply = c.reply;
    // Cleared so that runs() counts this case alone.
    runner->requests.clear();
    auto comment = post(c.body, c.at);
    EXPECT_EQ(runs(), c.runs) << c.name;
    if (c.kind) {
      ASSERT_FALSE(comment) << c.name;
      EXPECT_EQ(comment.error().kind, *c.kind) << c.name;
    } else {
      ASSERT_TRUE(comment) << c.name;
      EXPECT_EQ(comment->id, "");
      EXPECT_EQ(comment->author.login, "");
      // The reply does not say this; it holds because the comment was posted as the viewer.
      EXPECT_TRUE(comment->viewer_did_author);
    }
  }
  // A rate-limited post pauses no fetch.
  ASSERT_TRUE(get(params(), true));
}

}  // namespace
}  // namespace tessarin::engine::source_control
