// Reading one pull request with gh pr view: the command line, the record
// and its summary checks, and the outcome of a run.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "engine/source_control/pull_request_read.hpp"
#include "support/scripted_command_runner.hpp"

namespace tessarin::engine::source_control {
namespace {

using Kind = SourceControlErrorKind;

const std::string good =
    R"({"number":12,"title":"Add it","url":"https://GITHUB.com/Org/Repo/pull/12","state":"MERGED",)"
    R"("baseRefName":"main","headRefName":"feature","updatedAt":"2026-03-04T07:06:07+02:00",)"
    R"("isCrossRepository":false,"headRepositoryOwner":{"login":"Org"},"extra":[1]})";

TEST(PullRequestRead, CommandLine) {
  auto with = gh_pr_view_command(std::string("https://github.com/o/r/pull/1"), std::nullopt);
  EXPECT_EQ(with.program, "gh");
  EXPECT_EQ(with.args, (std::vector<std::string>{"pr", "view", "https://github.com/o/r/pull/1", "--json",
                                                 std::string(pull_request_read_fields)}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(with.env, (Env{{"GH_PROMPT_DISABLED", "1"}}));
  EXPECT_FALSE(with.cwd);
  EXPECT_EQ(with.timeout, std::chrono::seconds(20));
  auto here = gh_pr_view_command(std::nullopt, std::filesystem::path("/w/sub"));
  EXPECT_EQ(here.args, (std::vector<std::string>{"pr", "view", "--json", std::string(pull_request_read_fields)}));
  EXPECT_EQ(here.cwd, std::filesystem::path("/w/sub"));
}

TEST(PullRequestRead, AGoodReplyGivesItsSummary) {
  for (const auto& text : {good, good + "\n", "  " + good + " \n\t"}) {
    auto read = read_pull_request_run(test::gh_success(text));
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(json::write(read->summary),
              R"({"provider":"github","number":12,"title":"Add it","url":"https://github.com/Org/Repo/pull/12",)"
              R"("state":"merged","baseRef":"main","headRef":"feature"})");
    ASSERT_TRUE(read->updated_at);
    EXPECT_EQ(proto::format_utc_time(*read->updated_at), "2026-03-04T05:06:07Z");
  }
  auto sparse = read_pull_request_run(test::gh_success(
      R"({"number":1,"title":"t","url":"http://x.example/p","state":"OPEN","baseRefName":"b","headRefName":"h",)"
      R"("isCrossRepository":true,"headRepositoryOwner":null,"updatedAt":null})"));
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->updated_at);
  EXPECT_EQ(sparse->summary.url, "http://x.example/p");
}

TEST(PullRequestRead, RepliesThatDoNotFitAreDecode) {
  auto replaced = [](std::string_view from, std::string_view to) {
    auto text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::string> bad = {
      good + good,
      replaced(R"("state":"MERGED")", R"("state":"DRAFT")"),
      replaced(R"("number":12)", R"("number":0)"),
      replaced(R"("title":"Add it")", R"("title":"  ")"),
      replaced(R"("title":"Add it")", R"("title":"")"),
      replaced(R"("baseRefName":"main")", R"("baseRefName":" ")"),
      replaced(R"("headRefName":"feature")", R"("headRefName":"")"),
      replaced(R"("url":"https://GITHUB.com/Org/Repo/pull/12")", R"("url":"ssh://github.com/o/r")"),
      replaced(R"("url":"https://GITHUB.com/Org/Repo/pull/12")", R"("url":"not a url")"),
      replaced(R"("isCrossRepository":false,)", ""),
      replaced(R"("number":12)", R"("number":12,"number":13)"),
      "",
  };
  for (const auto& text : bad) {
    auto read = read_pull_request_run(test::gh_success(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, Kind::Decode) << text;
  }
  EXPECT_EQ(read_pull_request_run(test::gh_failure("no pull requests found for branch \"main\"")).error().kind,
            Kind::CommandFailed);
  EXPECT_EQ(read_pull_request_run(test::gh_failure("gh auth login")).error().kind, Kind::Authentication);
  EXPECT_EQ(read_pull_request_run(std::unexpected(RunError{RunErrorKind::Io, ENOENT})).error().kind,
            Kind::CliUnavailable);
}

}  // namespace
}  // namespace tessarin::engine::source_control
