// GetChangeRequest, GetChangeRequestDiff and PostChangeRequestComment
// through the real engine program over a WebSocket client, with the real gh
// and the fake GitHub: a pull request of 230 review threads answered with
// all of them in order, the compare call for a diff of two commits, the
// bad-params and failure codes, and a posted comment after which the next
// detail is fetched anew.
#include <string>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/fake_github.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::source_control {
namespace {

const std::string base = "1111111111111111111111111111111111111111";
const std::string head = "2222222222222222222222222222222222222222";

struct EngineDetail : ::testing::Test {
  test::FakeGithub github{
      R"({"viewer":"octo","fail":null,"repositories":[{"nameWithOwner":"o/r","aliases":[],"pullRequests":[)"
      R"({"number":7,"title":"Threads","state":"OPEN","reviewThreadCount":230,"commentsPerThread":1,)"
      R"("diff":"diff --git a/x b/x\n"}]}]})"};
  apps::testing::RunningEngine running;

  void SetUp() override {
    NEED_INSTALLED(test::missing_file("/usr/bin/gh", "gh"));
    running.env["GH_CONFIG_DIR"] = github.config_dir().string();
    running.env["GH_NO_UPDATE_NOTIFIER"] = "1";
  }
  std::size_t count(std::string_view path_part) const {
    std::size_t n = 0;
    for (const auto& r : github.requests()) n += r.find(path_part) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(EngineDetail, DetailDiffAndCommentOverTheEngine) {
  running.start();
  auto detail = json::parse(running.call("GetChangeRequest", R"({"url":"https://github.com/o/r/pull/7"})"));
  ASSERT_TRUE(detail && detail->find("reviewThreads"));
  const auto& threads = detail->find("reviewThreads")->as_array();
  ASSERT_EQ(threads.size(), 230u);
  for (std::size_t t = 0; t < threads.size(); ++t)
    ASSERT_EQ(threads[t].find("id")->as_string(), "RT_7_" + std::to_string(t));
  const auto graphql = github.graphql_requests();

  auto diff = running.call("GetChangeRequestDiff", R"({"url":"https://github.com/o/r/pull/7","headRefOid":")" + head +
                                                       R"(","baseRefOid":")" + base + "\"}");
  EXPECT_EQ(diff, json::write(json::Value("compare " + base + "..." + head + "\ndiff --git a/x b/x\n")));
  EXPECT_EQ(count("/repos/o/r/compare/" + base + "..." + head), 1u);

  EXPECT_EQ(running.call("PostChangeRequestComment", R"({"url":"https://github.com/o/r/pull/7","body":" \n "})"),
            R"(err: "bad params: Comment must contain 1–60000 bytes")");
  EXPECT_EQ(running.call("GetChangeRequestDiff", R"({"url":"https://github.com/o/r/pull/7","headRefOid":"abc"})"),
            R"(err: "capability error: pull_requests.decode")");
  EXPECT_EQ(running.call("GetChangeRequest", R"({"url":"https://example.com/o/r/pull/7"})"),
            R"(err: "capability error: pull_requests.command_failed")");

  // Cached until a comment is posted.
  ASSERT_TRUE(json::parse(running.call("GetChangeRequest", R"({"url":"https://github.com/o/r/pull/7"})")));
  EXPECT_EQ(github.graphql_requests(), graphql);
  auto comment = json::parse(
      running.call("PostChangeRequestComment", R"({"url":"https://github.com/o/r/pull/7","body":"Thanks"})"));
  ASSERT_TRUE(comment && comment->find("body"));
  EXPECT_EQ(comment->find("body")->as_string(), "Thanks");
  EXPECT_EQ(comment->find("viewerDidAuthor")->as_bool(), true);
  ASSERT_TRUE(json::parse(running.call("GetChangeRequest", R"({"url":"https://github.com/o/r/pull/7"})")));
  EXPECT_GT(github.graphql_requests(), graphql);
  running.stop();
}

}  // namespace
}  // namespace tessarin::engine::source_control
