// The board against the real gh talking to the fake GitHub of
// tests/support: paging through 120 pull requests, a renamed repository,
// a rate limit and a missing sign-in reaching the caller as their kinds,
// and identical calls sharing one gh run.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dispatch/method_table.hpp"
#include "engine/source_control/change_request_pages.hpp"
#include "engine/source_control/pull_request_read.hpp"
#include "harness/process/command.hpp"
#include "support/fake_github.hpp"
#include "support/required_program.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::source_control {
namespace {

using Kind = SourceControlErrorKind;

struct RealGh : test::SimulatedRuntime {
  test::TempDir home;
  test::FakeGithub github{test::pull_request_fixture("o/r", 120, "octo", R"(["old-owner/old-name"])")};
  std::shared_ptr<ChangeRequestStore> store = std::make_shared<ChangeRequestStore>(home / "pull-requests.sqlite3", clock);
  std::unique_ptr<SourceControl> source_control;

  void SetUp() override {
    NEED_INSTALLED(test::missing_file("/usr/bin/gh", "gh"));
    github.point_gh_here(home.path());
    source_control = std::make_unique<SourceControl>(SourceControlOptions{
        .runner = std::make_shared<SystemCommandRunner>(SystemRunnerOptions{
            .clock = clock, .prepare_gh = [](harness::process::Command&) {}, .env = env::Environment::from_process()}),
        .store = store,
        .executor = ex,
        .clock = clock,
        .env = env::Environment::from_process()});
  }
  void TearDown() override {
    if (source_control) rt::block_on(runtime, source_control->shutdown());
  }

  std::expected<api::ChangeRequestPage, SourceControlError> list(api::ListChangeRequestPageParams params) {
    auto handle = start([&]() { return list_change_request_page(*source_control, params); });
    auto result = finish(handle);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::unexpected(SourceControlError{});
  }
  static api::ListChangeRequestPageParams page(std::string repository, std::optional<std::string> after = {}) {
    return {.repository = std::move(repository), .filter = api::ChangeRequestFilter::Authored,
            .state = api::ChangeRequestStateFilter::Open, .after = std::move(after), .refresh = false,
            .cached = false};
  }
};

TEST_F(RealGh, ARepositoryOfOneHundredTwentyPagesFiftyFiftyTwenty) {
  std::vector<std::size_t> sizes;
  std::vector<std::uint64_t> seen;
  std::optional<std::string> after;
  for (int i = 0; i < 4; ++i) {
    auto got = list(page("o/r", after));
    ASSERT_TRUE(got) << got.error().message();
    sizes.push_back(got->items.size());
    for (const auto& item : got->items) {
      seen.push_back(item.number);
      EXPECT_EQ(item.viewer_did_author, true);
      EXPECT_EQ(item.url, "https://github.com/o/r/pull/" + std::to_string(item.number));
    }
    EXPECT_EQ(got->total_count, 120u);
    after = got->next_cursor;
    if (!after) break;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 120u);
  // gh signed in with its own token; the engine passed none.
  for (const auto& request : github.requests())
    EXPECT_NE(request.find("\"authorization\": \"token gho_fake_token_of_the_fixture\""), std::string::npos) << request;
  // The account gh named keeps the last page on disk.
  auto stored = store->read("octo", "o/r", "authored");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->items.size(), 20u);
}

TEST_F(RealGh, ARenamedRepositoryIsSearchedUnderItsNewName) {
  auto got = list(page("old-owner/old-name"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->items.size(), 50u);
  EXPECT_EQ(got->items.front().repository, "o/r");
  EXPECT_EQ(github.graphql_requests(), 2u);
}

TEST_F(RealGh, RateLimitAndMissingSignInReachTheCallerAsTheirKinds) {
  auto fixture = test::pull_request_fixture("o/r", 3);
  auto limited = fixture;
  limited.replace(limited.find("\"fail\":null"), 11, "\"fail\":\"rate_limit\"");
  github.set_fixture(limited);
  auto got = list(page("o/r"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::RateLimited);
  EXPECT_EQ(dispatch::call_failure(got.error().to_error()).text(), "capability error: pull_requests.rate_limited");
  // The pause holds every other list without asking GitHub.
  auto before = github.requests().size();
  EXPECT_EQ(list(page("o/other")).error().kind, Kind::RateLimited);
  EXPECT_EQ(github.requests().size(), before);

  rt::block_on(runtime, source_control->shutdown());
  SetUp();  // a new engine: a fresh cache
  github.set_fixture(fixture);
  github.sign_out();
  got = list(page("o/r"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Authentication);
  EXPECT_EQ(dispatch::call_failure(got.error().to_error()).text(), "capability error: pull_requests.authentication");

  auto unauthorized = fixture;
  unauthorized.replace(unauthorized.find("\"fail\":null"), 11, "\"fail\":\"unauthorized\"");
  github.set_fixture(unauthorized);
  github.sign_in();
  auto refreshed = page("o/r");
  refreshed.refresh = true;
  EXPECT_EQ(list(refreshed).error().kind, Kind::Authentication);
}

TEST_F(RealGh, TwoIdenticalCallsRunGhOnce) {
  auto params = page("o/r");
  auto a = start([&]() { return list_change_request_page(*source_control, params); });
  auto b = start([&]() { return list_change_request_page(*source_control, params); });
  auto first = finish(a);
  auto second = finish(b);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(github.graphql_requests(), 1u);
}

}  // namespace
}  // namespace tessarin::engine::source_control

namespace tessarin::engine::source_control {
namespace {

TEST_F(RealGh, APullRequestIsReadByItsUrl) {
  auto fixture = test::pull_request_fixture("o/r", 2);
  fixture.replace(fixture.find(R"("state":"OPEN")"), 14, R"("state":"MERGED")");
  github.set_fixture(fixture);
  auto handle = start([&]() {
    return gh_pr_view(source_control->runner(), std::string("https://github.com/o/r/pull/1"), std::nullopt);
  });
  auto read = finish(handle);
  ASSERT_TRUE(read && *read) << (read && !*read ? std::string((*read).error().message()) : "");
  EXPECT_EQ((*read)->summary.number, 1u);
  EXPECT_EQ((*read)->summary.state, registry::PullRequestState::Merged);
  EXPECT_EQ((*read)->summary.url, "https://github.com/o/r/pull/1");
  EXPECT_EQ((*read)->summary.head_ref, "branch-1");

  auto missing = start([&]() {
    return gh_pr_view(source_control->runner(), std::string("https://github.com/o/r/pull/99"), std::nullopt);
  });
  auto none = finish(missing);
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ((*none).error().kind, Kind::CommandFailed);
}

}  // namespace
}  // namespace tessarin::engine::source_control
