// The settings gits write into their frozen copies, carried back to the
// repository when several write at once: two tracking checkouts of one
// repository (its main checkout and a linked worktree) at the same time,
// alone and beside a loop of the user's own `git config`, lose none of
// theirs and none of the user's; and the carry-back an earlier run's note
// names acts only on a copy the engine made for that repository.
#include <filesystem>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/engine_temp.hpp"

#include "base/json/codec.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/settings_carry.hpp"
#include "harness/process/alone_children.hpp"
#include "git_support.hpp"

namespace tessarin::engine::git {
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
        // Only a value git said it set counts: a try cut by the stop while
        // another git held the lock set nothing.
        for (int n = 0; !stop; ++n) {
          while (!stop) {
            if (run_git_sync(clone, {"config", "user.loop", std::to_string(n)}).status != 0) continue;
            last_set = n;
            break;
          }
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

// A note read at a start names the copy and the repository to carry into.
// A planted or damaged one (another folder, one named as a copy but open to
// others, or a real copy paired with another repository) leaves the folder,
// the file beside it and every repository's config as they are; the copy
// the engine made for the repository named is carried and removed.
TEST_F(SettingsCarryBack, ANoteActsOnlyOnACopyTheEngineMadeForItsRepository) {
  GitRepo repo{"repo"};
  repo.commit("a.txt", "one\n");
  GitRepo other{"other"};
  other.commit("b.txt", "two\n");
  TempDir data;
  auto vars = std::map<std::string, std::string>{{"TESSARIN_DATA_DIR", data.path().string()}};
  for (const auto& [name, value] : env::Environment::from_process().entries())
    if (name == "PATH" || name == "HOME") vars.emplace(name, value);
  const auto base = env::Environment::from(vars);
  // Where copies are made, and where an older engine made them.
  const auto tmp = data / "tmp" / std::string(frozen_place);
  const auto older = data / "git-config";
  ASSERT_TRUE(fs::engine_temp_place(frozen_place, base));
  const auto common_of = [](const GitRepo& r) { return r.root() / ".git"; };
  const SettingsWrites tracking{.tracking = "carried", .start = "main"};
  // A copy as a git that finishes alone leaves it: its judged settings
  // kept beside it, and the upstream its `branch --track carried main`
  // wrote into it.
  const auto written_copy = [&](const GitRepo& r) {
    auto judged = run_git_sync(r.root(), {"config", "--list", "--show-scope", "-z"});
    const auto settings = parse_git_settings(judged.out);
    auto frozen = make_frozen_common_dir(common_of(r), frozen_config_text(settings), base);
    EXPECT_TRUE(frozen) << frozen.error().message();
    EXPECT_TRUE(keep_judged_settings(*frozen, settings, tracking));
    const auto config = (frozen->dir / "config").string();
    testing::git_ok(data.path(), {"config", "--file", config, "branch.carried.remote", "."});
    testing::git_ok(data.path(), {"config", "--file", config, "branch.carried.merge", "refs/heads/main"});
    return frozen->dir;
  };
  const auto note = [&](const std::filesystem::path& copy, const std::filesystem::path& common) {
    return json::write(SettingsCarry{copy.string(), common.string(), tracking});
  };
  const auto carried = [](const GitRepo& r) {
    return run_git_sync(r.root(), {"config", "--get", "branch.carried.remote"}).out;
  };

  const auto users = tmp / "users-folder";
  std::filesystem::create_directories(users);
  ::tessarin::test::write_file(users / "notes.txt", "mine\n");
  ::tessarin::test::write_file(tmp / "users-folder.judged", "mine too\n");
  const auto open_copy = tmp / "git-config-1-2";
  std::filesystem::create_directories(open_copy);
  std::filesystem::permissions(open_copy, std::filesystem::perms(0755));
  std::filesystem::create_symlink(common_of(repo) / "HEAD", open_copy / "HEAD");
  const auto repos_copy = written_copy(repo);

  struct Planted {
    std::string_view what;
    std::filesystem::path copy;
    std::filesystem::path common;
  };
  const Planted planted[] = {
      {"a folder of the user's", users, common_of(repo)},
      {"a copy's name on a folder open to others", open_copy, common_of(repo)},
      {"the repository's copy paired with another repository", repos_copy, common_of(other)},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.what);
    run(carry_back_noted(note(p.copy, p.common), base, rt::system_clock()));
    EXPECT_TRUE(std::filesystem::is_directory(p.copy));
    EXPECT_EQ(carried(repo), "");
    EXPECT_EQ(carried(other), "");
  }
  EXPECT_EQ(::tessarin::test::read_file(users / "notes.txt"), "mine\n");
  EXPECT_EQ(::tessarin::test::read_file(tmp / "users-folder.judged"), "mine too\n");
  EXPECT_TRUE(std::filesystem::is_symlink(open_copy / "HEAD"));
  EXPECT_TRUE(std::filesystem::exists(repos_copy.native() + ".judged"));

  run(carry_back_noted(note(repos_copy, common_of(repo)), base, rt::system_clock()));
  EXPECT_EQ(carried(repo), ".\n");
  EXPECT_FALSE(std::filesystem::exists(repos_copy));
  EXPECT_FALSE(std::filesystem::exists(repos_copy.native() + ".judged"));

  // A git an older engine left running read its copy in that engine's
  // place: its carry-back still lands there.
  testing::git_ok(repo.root(), {"config", "--unset", "branch.carried.remote"});
  const auto olders_copy = written_copy(repo);
  std::filesystem::create_directories(older);
  std::filesystem::rename(olders_copy, older / olders_copy.filename());
  std::filesystem::rename(olders_copy.native() + ".judged", (older / olders_copy.filename()).native() + ".judged");
  run(carry_back_noted(note(older / olders_copy.filename(), common_of(repo)), base, rt::system_clock()));
  EXPECT_EQ(carried(repo), ".\n");
  EXPECT_FALSE(std::filesystem::exists(older / olders_copy.filename()));
}

}  // namespace
}  // namespace tessarin::engine::git
