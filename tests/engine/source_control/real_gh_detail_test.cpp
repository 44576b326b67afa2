// The pull-request detail's GitHub calls made by the real gh against the
// fake GitHub of tests/support: review threads and their comments paged
// through GraphQL, the compare diff of two commits, gh's own diff, and an
// issue comment posted with the body on standard input.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/source_control/change_request_comment.hpp"
#include "engine/source_control/change_request_fetch.hpp"
#include "engine/source_control/review_threads.hpp"
#include "harness/process/command.hpp"
#include "support/fake_github.hpp"
#include "support/required_program.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::source_control {
namespace {

const std::string base = "1111111111111111111111111111111111111111";
const std::string head = "2222222222222222222222222222222222222222";

std::string detail_fixture() {
  return R"({"viewer":"octo","fail":null,"repositories":[{"nameWithOwner":"o/r","aliases":[],"pullRequests":[)"
         R"({"number":7,"title":"Many threads","state":"OPEN","reviewThreadCount":230,"commentsPerThread":2,"conversationComments":2,)"
         R"("diff":"diff --git a/x b/x\n+caf\u00e9\n"},)"
         R"({"number":8,"title":"Long thread","state":"OPEN","reviewThreadCount":1,"commentsPerThread":230}]}]})";
}

struct RealGhDetail : test::SimulatedRuntime {
  test::TempDir home;
  test::FakeGithub github{detail_fixture()};
  std::shared_ptr<SystemCommandRunner> runner;
  std::unique_ptr<SourceControl> source_control;

  void SetUp() override {
    NEED_INSTALLED(test::missing_file("/usr/bin/gh", "gh"));
    github.point_gh_here(home.path());
    runner = std::make_shared<SystemCommandRunner>(
        SystemRunnerOptions{.clock = clock, .prepare_gh = [](harness::process::Command&) {}, .env = env::Environment::from_process()});
    source_control = std::make_unique<SourceControl>(SourceControlOptions{
        .runner = runner,
        .store = std::make_shared<ChangeRequestStore>(home / "pull-requests.sqlite3", clock),
        .executor = ex,
        .clock = clock,
        .env = env::Environment::from_process()});
  }
  void TearDown() override {
    if (source_control) rt::block_on(runtime, source_control->shutdown());
  }

  template <class F>
  auto run(F fn) {
    auto handle = start(std::move(fn));
    auto result = finish(handle);
    EXPECT_TRUE(result);
    return std::move(*result);
  }
};

TEST_F(RealGhDetail, ThreadsAndCommentsArePagedInGithubsOrder) {
  struct Case {
    int number;
    std::size_t threads, comments, requests;
  };
  for (const auto& c : {Case{7, 230, 2, 3}, Case{8, 1, 230, 3}}) {
    const auto before = github.graphql_requests();
    auto threads = run([&]() {
      return fetch_review_threads(*runner, "https://github.com/o/r/pull/" + std::to_string(c.number));
    });
    ASSERT_TRUE(threads) << threads.error().message();
    EXPECT_EQ(github.graphql_requests() - before, c.requests) << c.number;
    ASSERT_EQ(threads->size(), c.threads);
    for (std::size_t t = 0; t < c.threads; ++t) {
      const auto& thread = (*threads)[t];
      const auto id = "RT_" + std::to_string(c.number) + "_" + std::to_string(t);
      ASSERT_EQ(thread.id, id);
      EXPECT_EQ(thread.is_resolved, t % 2 == 1);
      EXPECT_EQ(thread.line, t + 1);
      EXPECT_EQ(thread.start_line, std::nullopt);
      ASSERT_EQ(thread.comments.size(), c.comments);
      for (std::size_t n = 0; n < c.comments; ++n) ASSERT_EQ(thread.comments[n].id, id + "_c" + std::to_string(n));
      EXPECT_EQ(thread.comments[0].reply_to, std::nullopt);
      EXPECT_EQ(thread.comments.back().reply_to, api::ChangeRequestCommentReference{id + "_c0"});
    }
  }
}

TEST_F(RealGhDetail, DiffsFromTheCompareEndpointAndFromGh) {
  api::GetChangeRequestDiffParams params{.url = "https://github.com/o/r/pull/7", .head_ref_oid = head,
                                         .base_ref_oid = base};
  auto compared = run([&]() { return get_change_request(*source_control, params, true); });
  ASSERT_TRUE(compared) << compared.error().message();
  EXPECT_EQ(compared->as_string(), "compare " + base + "..." + head + "\ndiff --git a/x b/x\n+caf\xc3\xa9\n");
  EXPECT_NE(github.requests().back().find("/repos/o/r/compare/" + base + "..." + head), std::string::npos);

  params.base_ref_oid.reset();
  auto current = run([&]() { return get_change_request(*source_control, params, true); });
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->as_string(), "diff --git a/x b/x\n+caf\xc3\xa9\n");
}

TEST_F(RealGhDetail, ACommentIsPostedToTheIssueCommentsOfThePullRequest) {
  auto comment = run([&]() {
    return post_change_request_comment(*source_control, {"https://github.com/o/r/pull/8", "Looks good\n"});
  });
  ASSERT_TRUE(comment) << comment.error().message();
  EXPECT_EQ(comment->id, "IC_8_1");
  EXPECT_EQ(comment->body, "Looks good\n");
  EXPECT_EQ(comment->author.login, "octo");
  EXPECT_EQ(comment->url, "https://github.com/o/r/pull/8#issuecomment-1");
  auto logged = json::parse(github.requests().back());
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->find("method")->as_string(), "POST");
  EXPECT_EQ(logged->find("path")->as_string(), "/repos/o/r/issues/8/comments");
  EXPECT_EQ(logged->find("body")->find("body")->as_string(), "Looks good\n");
}

TEST_F(RealGhDetail, TheDetailWithAllItsThreadsIsCachedUntilACommentIsPosted) {
  const api::GetChangeRequestDiffParams params{.url = "https://github.com/o/r/pull/7"};
  auto detail = run([&]() { return get_change_request(*source_control, params, false); });
  ASSERT_TRUE(detail) << detail.error().message() << " after " << github.requests().size() << " requests";
  EXPECT_EQ(detail->find("title")->as_string(), "Many threads");
  EXPECT_EQ(json::write(*detail->find("viewerDidAuthor")), "true");
  ASSERT_NE(detail->find("viewerLogin"), nullptr);
  EXPECT_EQ(detail->find("viewerLogin")->as_string(), "octo");
  EXPECT_EQ(detail->find("comments")->as_array().size(), 2u);
  EXPECT_EQ(detail->find("files")->as_array().size(), 1u);
  ASSERT_TRUE(detail->find("reviewThreads")->is_array());
  const auto& threads = detail->find("reviewThreads")->as_array();
  ASSERT_EQ(threads.size(), 230u);
  for (std::size_t t = 0; t < threads.size(); ++t)
    ASSERT_EQ(threads[t].find("id")->as_string(), "RT_7_" + std::to_string(t));
  // The view, the metadata query and three thread pages.
  EXPECT_EQ(github.graphql_requests(), 5u);

  auto again = run([&]() { return get_change_request(*source_control, params, false); });
  ASSERT_TRUE(again);
  EXPECT_EQ(github.graphql_requests(), 5u);

  ASSERT_TRUE(run([&]() {
    return post_change_request_comment(*source_control, {"https://github.com/o/r/pull/7", "Thanks"});
  }));
  auto anew = run([&]() { return get_change_request(*source_control, params, false); });
  ASSERT_TRUE(anew);
  EXPECT_EQ(github.graphql_requests(), 10u);
}

}  // namespace
}  // namespace tessarin::engine::source_control
