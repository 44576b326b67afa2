// The settings gits write into their frozen copies, carried back to the
// repository when several write at once: two tracking checkouts of one
// repository (its main checkout and a linked worktree) at the same time,
// alone and beside a loop of the user's own `git config`, lose none of
// theirs and none of the user's.
#include <filesystem>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/repos/git_runner.hpp"
#include "harness/process/alone_children.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::GitRepo;
using testing::TempDir;
using ::tessarin::test::run_git_sync;

struct SettingsCarryBack : testing::RepoTest {
  TempDir notes;
  harness::process::AloneChildren alone{notes.path(), rt::system_clock()};

  // As a branch switch runs its checkout.
  GitOptions switch_options() {
    GitOptions options{.trust = GitTrust::keep_filters, .clock = rt::system_clock(),
                       .base_env = env::Environment::from_process()};
    options.finishes_alone = true;
    options.alone_children = &alone;
    return options;
  }
};

using Switch = std::pair<std::filesystem::path, std::string>;

// Each `checkout --track origin/<branch>` in its folder, all at once.
rt::Awaitable<std::vector<Result<std::string>>> tracking_checkouts_at_once(std::vector<Switch> switches,
                                                                           GitOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<Result<std::string>>> running;
  for (const auto& [folder, branch] : switches)
    running.push_back(rt::spawn(ex, git(folder, git_args("checkout", "--track", "origin/" + branch, "--"), options)));
  std::vector<Result<std::string>> out;
  for (auto& each : running) out.push_back(co_await each.join());
  co_return out;
}

TEST_F(SettingsCarryBack, GitsWritingSettingsAtOnceLoseNone) {
  constexpr int rounds = 12;
  GitRepo upstream{"upstream"};
  upstream.commit("a.txt", "one\n");
  for (int n = 0; n < 4 * rounds; ++n) upstream.git({"branch", fmt::format("feature{}", n)});
  TempDir dir;
  const auto clone = dir / "clone";
  const auto worktree = dir / "wt";
  testing::git_ok(dir.path(), {"clone", "-q", upstream.root().string(), clone.string()});
  testing::git_ok(clone, {"worktree", "add", "-q", "-b", "wt-base", worktree.string()});

  int next = 0;
  for (const bool beside_user : {false, true}) {
    SCOPED_TRACE(beside_user ? "beside the user's own git config" : "alone");
    // The user sets a value again and again, as a script would, trying
    // again while another git holds the lock.
    std::atomic<bool> stop{false};
    std::atomic<int> last_set{-1};
    std::thread user;
    if (beside_user)
      user = std::thread([&] {
        for (int n = 0; !stop; ++n) {
          while (run_git_sync(clone, {"config", "user.loop", std::to_string(n)}).status != 0 && !stop) {}
          last_set = n;
        }
      });
    std::vector<std::string> branches;
    for (int round = 0; round < rounds; ++round) {
      const auto main_branch = fmt::format("feature{}", next++);
      const auto wt_branch = fmt::format("feature{}", next++);
      auto ran = run(tracking_checkouts_at_once({{clone, main_branch}, {worktree, wt_branch}}, switch_options()));
      EXPECT_TRUE(ran);
      if (ran)
        for (const auto& each : *ran) EXPECT_TRUE(each) << each.error().message();
      branches.push_back(main_branch);
      branches.push_back(wt_branch);
    }
    stop = true;
    if (user.joinable()) user.join();
    for (const auto& branch : branches) {
      auto remote = run_git_sync(clone, {"config", "--get-all", "branch." + branch + ".remote"});
      auto merge = run_git_sync(clone, {"config", "--get-all", "branch." + branch + ".merge"});
      EXPECT_EQ(remote.out, "origin\n") << branch;
      EXPECT_EQ(merge.out, "refs/heads/" + branch + "\n") << branch;
    }
    if (beside_user) {
      ASSERT_GE(last_set.load(), 0);
      EXPECT_EQ(run_git_sync(clone, {"config", "--get-all", "user.loop"}).out, std::to_string(last_set) + "\n");
    }
  }
  // No lock or scratch file is left behind.
  EXPECT_FALSE(std::filesystem::exists(clone / ".git" / "config.lock"));
  EXPECT_TRUE(std::filesystem::is_empty(notes.path()));
}

// A `.git/config` that is a symbolic link stays one, and its file keeps its
// mode and gets the settings.
TEST_F(SettingsCarryBack, TheCarryKeepsALinkedConfigsLinkAndMode) {
  GitRepo upstream{"upstream"};
  upstream.commit("a.txt", "one\n");
  upstream.git({"branch", "feat"});
  TempDir dir;
  const auto clone = dir / "clone";
  testing::git_ok(dir.path(), {"clone", "-q", upstream.root().string(), clone.string()});
  const auto kept = dir / "kept-config";
  std::filesystem::rename(clone / ".git" / "config", kept);
  std::filesystem::create_symlink(kept, clone / ".git" / "config");
  std::filesystem::permissions(kept, std::filesystem::perms(0640));
  ASSERT_TRUE(run(git(clone, git_args("checkout", "--track", "origin/feat", "--"), switch_options())));
  EXPECT_TRUE(std::filesystem::is_symlink(clone / ".git" / "config"));
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all, std::filesystem::perms(0640));
  EXPECT_EQ(testing::git_ok(clone, {"config", "--get", "branch.feat.remote"}), "origin");
  EXPECT_FALSE(std::filesystem::exists(dir / "kept-config.lock"));
}

}  // namespace
}  // namespace tessarin::engine::repos
