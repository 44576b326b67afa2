// The engine program's new worktrees and what git writes of the common
// folder for them. With the user's loop of `worktree add`, `remove` and
// `prune` beside it (a prune removes an empty `worktrees`), and each new
// worktree removed again, no `CreateWorktree` is refused, and each one's
// `.git` names its admin folder in the repository's own `worktrees`. With
// `worktrees` replaced by a link to a folder elsewhere, the creation is
// refused naming the link, and nothing is made in that folder.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using apps::testing::RunningEngine;

TEST(GitFolderWritesEngine, AUsersPruneBesideCreationsRefusesNone) {
  RunningEngine e;
  test::GitRepo project{"project"};
  project.commit("a.txt", "one\n", "first");
  e.env["TESSARIN_WORKTREES_DIR"] = (e.home.dir / "worktrees").string();
  ASSERT_NO_FATAL_FAILURE(e.start());

  std::atomic<bool> stop{false};
  const auto users = project.parent() / "users-worktree";
  std::thread user([&] {
    while (!stop) {
      (void)test::run_git_sync(project.root(), {"worktree", "add", "-q", "--detach", users.string(), "HEAD"});
      (void)test::run_git_sync(project.root(), {"worktree", "remove", "--force", users.string()});
      for (int i = 0; i < 4 && !stop; ++i) (void)test::run_git_sync(project.root(), {"worktree", "prune"});
    }
  });
  const auto params = R"({"repoPath":)" + json_quoted(project.root().string()) + R"(,"branch":"main"})";
  std::vector<std::string> refused;
  for (int i = 0; i < 30; ++i) {
    const auto answer = e.client->call(e.next_id++, "CreateWorktree", params, 60s);
    const auto made = json::parse(answer);
    const auto path = made && made->is_object() ? json::string_member_or_empty(*made, "path") : std::string();
    if (path.empty()) {
      refused.push_back(answer);
      continue;
    }
    // Named through the repository's own folder, never a copy of the engine's.
    const auto marker = test::read_file(std::filesystem::path(path) / ".git");
    EXPECT_TRUE(marker.starts_with("gitdir: " + (project.root() / ".git" / "worktrees").string() + "/")) << marker;
    EXPECT_EQ(test::git_ok(path, {"rev-parse", "--abbrev-ref", "HEAD"}).starts_with("tessarin/"), true);
    EXPECT_EQ(test::read_file(std::filesystem::path(path) / "a.txt"), "one\n");
    (void)test::run_git_sync(project.root(), {"worktree", "remove", "--force", path});
  }
  stop = true;
  user.join();
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
}

TEST(GitFolderWritesEngine, AWorktreesLinkedElsewhereIsRefusedNamingItAndNothingIsMadeThere) {
  RunningEngine e;
  test::GitRepo project{"project"};
  project.commit("a.txt", "one\n", "first");
  test::TempDir elsewhere;
  const auto worktrees = project.root() / ".git" / "worktrees";
  std::filesystem::remove_all(worktrees);
  std::filesystem::create_directory_symlink(elsewhere.path(), worktrees);
  e.env["TESSARIN_WORKTREES_DIR"] = (e.home.dir / "worktrees").string();
  ASSERT_NO_FATAL_FAILURE(e.start());

  const auto params = R"({"repoPath":)" + json_quoted(project.root().string()) + R"(,"branch":"main"})";
  const auto answer = e.client->call(e.next_id++, "CreateWorktree", params, 60s);
  EXPECT_NE(answer.find(worktrees.string() + " is a link"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("git-config"), std::string::npos) << answer;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  // No worktree is left half made, and none of git's records either.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(e.home.dir / "worktrees", ec), end; !ec && it != end;
       it.increment(ec))
    EXPECT_TRUE(it->is_directory()) << it->path();
  EXPECT_EQ(project.git({"worktree", "list", "--porcelain"}).find("tessarin/"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::git
