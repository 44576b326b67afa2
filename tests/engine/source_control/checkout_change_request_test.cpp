// The pull request of an inspected branch against a scripted gh: the
// candidates in order (the first that lists any decides), forks and other
// branches left out, the default branch's old pull requests, the order of
// the kept ones, and the failures of the list and of the repository view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/source_control/checkout_change_request.hpp"
#include "support/scripted_command_runner.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::source_control {
namespace {

using Kind = SourceControlErrorKind;

std::string pr(int number, std::string head, std::string state, std::string owner = "me",
               std::string updated = "2026-01-01T00:00:00Z") {
  // An empty `updated` leaves the member out altogether, for the cases about a pull request
  // without a time.
  std::string updated_json = updated.empty() ? "" : R"(,"updatedAt":")" + updated + "\"";
  return R"({"number":)" + std::to_string(number) + R"(,"title":"T)" + std::to_string(number) +
         R"(","url":"https://github.com/me/app/pull/)" + std::to_string(number) + R"(","state":")" + state +
         R"(","baseRefName":"main","headRefName":")" + head + "\"" + updated_json +
         R"(,"isCrossRepository":false,"headRepositoryOwner":{"login":")" + owner + "\"}}";
}

// The owner is "Me" here and "me" in `pr`, so each default match also relies on comparing owners
// without regard to case. Two candidates are given, the one with the owner first, and the default
// branch is unknown.
CheckoutInspection feature() {
  return CheckoutInspection{.root = "/work/app",
                            .branch = "feature",
                            .head_branch = "feature",
                            .head_candidates = {"Me:feature", "feature"},
                            .upstream = "origin/feature",
                            .remote = "origin",
                            .remote_url = "git@github.com:Me/app.git",
                            .host = "github.com",
                            .owner = "Me",
                            .name = "app",
                            .default_branch = std::nullopt};
}

struct Find : test::SimulatedRuntime {
  test::ScriptedCommandRunner gh;
  CheckoutChangeRequest find(const CheckoutInspection& inspection) {
    // The runner and the inspection are passed by reference and must outlive the run, which
    // `finish` ends before this function returns.
    auto handle = start([&]() { return find_change_request(gh, inspection); });
    auto result = finish(handle);
    EXPECT_TRUE(result);
    return result ? *result : std::unexpected(SourceControlError{});
  }
};

TEST_F(Find, ThePullRequestOfTheBranch) {
  struct Case {
    std::string name;
    std::vector<std::string> lists;  // gh's answers in order
    // Unset means no answer is queued for the repository view; an empty string means the view
    // fails.
    std::optional<std::string> repo_view;
    std::optional<std::string> default_branch;
    std::string head_branch = "feature";
    std::optional<std::uint64_t> number;
    // Counts list calls and the repository view together.
    std::size_t runs;
  };
  // The view is asked only when it matters: the open pull requests alone take one run, but a
  // merged one on a branch whose default status is unknown takes a second. If main proves to be
  // the default branch, its merged pull request 11 is left out; if the view fails, 11 is kept. An
  // open one wins even when it is the oldest, as number 3 from 2025 shows.
  const std::vector<Case> cases = {
      {"a fork's pull request of the same branch is left out",
       {"[" + pr(3, "feature", "OPEN", "fork") + "," + pr(2, "feature", "OPEN", "me") + "]"}, {}, {}, "feature", 2, 1},
      {"owner case does not matter", {"[" + pr(5, "feature", "OPEN", "ME") + "]"}, {}, {}, "feature", 5, 1},
      {"two open: the one updated last",
       {"[" + pr(8, "feature", "OPEN", "me", "2026-01-01T00:00:00Z") + "," +
        pr(6, "feature", "OPEN", "me", "2026-02-01T00:00:00Z") + "]"},
       {}, {}, "feature", 6, 1},
      {"equal times: the higher number", {"[" + pr(6, "feature", "OPEN") + "," + pr(9, "feature", "OPEN") + "]"}, {},
       {}, "feature", 9, 1},
      {"open before merged, merged before one without a time",
       {"[" + pr(1, "feature", "MERGED", "me", "") + "," + pr(2, "feature", "MERGED") + "," +
        pr(3, "feature", "OPEN", "me", "2025-01-01T00:00:00Z") + "]"},
       R"({"defaultBranchRef":{"name":"main"}})", {}, "feature", 3, 2},
      {"the first candidate lists only others: none, the second is not asked",
       {"[" + pr(4, "elsewhere", "OPEN") + "]", "[" + pr(5, "feature", "OPEN") + "]"}, {}, {}, "feature",
       std::nullopt, 1},
      {"an empty first list asks the second", {"[]", "[" + pr(7, "feature", "OPEN") + "]"}, {}, {}, "feature", 7, 2},
      {"the default branch's merged pull request: view asked, left out",
       {"[" + pr(11, "main", "MERGED") + "]"}, R"({"defaultBranchRef":{"name":"main"}})", {}, "main", std::nullopt,
       2},
      {"the default branch known: no view", {"[" + pr(11, "main", "MERGED") + "]"}, {}, "main", "main", std::nullopt,
       1},
      {"a failing view leaves the default unknown", {"[" + pr(11, "main", "MERGED") + "]"}, "", {}, "main", 11, 2},
      {"no pull request at all", {"[]", "[]"}, {}, {}, "feature", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    gh.requests.clear();
    for (const auto& list : c.lists) {
      gh.queue(test::gh_success(list));
      // The view follows the list that decided, so its answer goes right after the first list.
      // Comparing addresses works because `list` is a reference into `c.lists`.
      if (&list == &c.lists.front() && c.repo_view)
        gh.queue(c.repo_view->empty() ? RunResult(test::gh_failure("HTTP 404")) : test::gh_success(*c.repo_view));
    }
    auto inspection = feature();
    inspection.head_branch = c.head_branch;
    // Rebuilt to match the case's branch, in the same order as in `feature`.
    inspection.head_candidates = {"Me:" + c.head_branch, c.head_branch};
    inspection.default_branch = c.default_branch;
    auto found = find(inspection);
    ASSERT_TRUE(found) << c.name;
    // Two layers: `found` tells whether the lookup worked, and the optional inside whether there
    // is a pull request. None is a success, not an error.
    EXPECT_EQ(*found ? std::optional((*found)->number) : std::nullopt, c.number) << c.name;
    EXPECT_EQ(gh.requests.size(), c.runs) << c.name;
    gh = test::ScriptedCommandRunner();  // answers a case did not ask for go with it
  }
}

TEST_F(Find, ArgumentsFolderAndFailures) {
  // The first candidate lists nothing, the second lists a closed pull request of main, and the
  // view then answers without a default branch.
  gh.queue(test::gh_success("[]"));
  gh.queue(test::gh_success("[" + pr(2, "main", "CLOSED") + "]"));
  gh.queue(test::gh_success(R"({"defaultBranchRef":null})"));
  auto inspection = feature();
  inspection.head_branch = "main";
  // A candidate that begins with dashes must reach gh as a value. Joined as `--head=--main` it
  // does; as a separate argument it could be taken for a flag.
  inspection.head_candidates = {"Me:main", "--main"};
  auto found = find(inspection);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->number, 2u) << "a null default branch is unknown";
  ASSERT_EQ(gh.requests.size(), 3u);
  EXPECT_EQ(gh.requests[1].args, (std::vector<std::string>{"pr", "list", "--head=--main", "--state", "all", "--limit",
                                                           "20", "--json", std::string(pull_request_read_fields)}));
  EXPECT_EQ(gh.requests[1].cwd, std::filesystem::path("/work/app"));
  // The repository is named in full from the inspection's host, owner and name, with the owner's
  // case kept.
  EXPECT_EQ(gh.requests[2].args,
            (std::vector<std::string>{"repo", "view", "github.com/Me/app", "--json", "defaultBranchRef"}));

  struct Failure {
    RunResult run;
    Kind kind;
  };
  // The first four fail as a command and are sorted by message or run error. The last three come
  // from a gh that succeeded but sent an object instead of a list, text after the list, or a pull
  // request numbered 0.
  const std::vector<Failure> failures = {
      {test::gh_failure("HTTP 403: API rate limit exceeded"), Kind::RateLimited},
      {test::gh_failure("To get started with GitHub CLI, please run:  gh auth login"), Kind::Authentication},
      {std::unexpected(RunError{RunErrorKind::Io, ENOENT}), Kind::CliUnavailable},
      {std::unexpected(RunError{RunErrorKind::TimedOut}), Kind::Timeout},
      {test::gh_success("{}"), Kind::Decode},
      {test::gh_success("[] trailing"), Kind::Decode},
      {test::gh_success("[" + pr(0, "feature", "OPEN") + "]"), Kind::Decode},
  };
  for (const auto& f : failures) {
    gh = test::ScriptedCommandRunner();
    gh.queue(f.run);
    auto failed = find(feature());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, f.kind);
    // `feature` has two candidates, so a single run also shows that a failed list does not move on
    // to the second one. Only an empty list does.
    EXPECT_EQ(gh.requests.size(), 1u) << "nothing is retried";
  }

  gh = test::ScriptedCommandRunner();
  auto local = feature();
  // Without host, owner and name the lookup ends before any command is run, hence the empty
  // request list below.
  local.host.reset();
  local.owner.reset();
  local.name.reset();
  auto unsupported = find(local);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind, Kind::UnsupportedRepository);
  EXPECT_TRUE(gh.requests.empty());
}

}  // namespace
}  // namespace tessarin::engine::source_control
