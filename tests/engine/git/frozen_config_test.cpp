// The frozen copy of a repository's configuration against real git: git
// reads it back as exactly the settings judged, a swapped .git/config that
// names a filter or an upload-pack program between the listing and the git
// runs nothing (and does with the listing alone), and the settings a git
// writes (a new branch's tracking, a renamed branch) reach the real file.
#include "engine/git/frozen_config.hpp"

#include <stdio.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/kept_room.hpp"
#include "engine/git/git_confinement.hpp"
#include "engine/git/git_runner.hpp"
#include "git_support.hpp"
#include "support/alternating_file.hpp"
#include "support/planted_programs.hpp"
#include "support/small_disk.hpp"

namespace tessarin::engine::git {
namespace {

using testing::GitRepo;
using testing::TempDir;
using ::tessarin::test::read_file;
using ::tessarin::test::run_git_sync;

GitOptions options(GitTrust trust = GitTrust::confined) {
  return GitOptions{.trust = trust, .clock = rt::system_clock(), .base_env = env::Environment::from_process()};
}

TEST(FrozenConfigText, GitReadsBackExactlyTheRepositorySettings) {
  const std::vector<GitSetting> listed = {
      {"global", "user.name", "Someone", false},
      {"local", "core.bare", "false", false},
      {"local", "include.path", "/elsewhere/extra", false},
      {"local", "includeif.onbranch:main.path", "other", false},
      {"local", "x.plain", "  spaced # not a comment; ", false},
      {"local", "x.quotes", "say \"hi\" \\ back\\slash", false},
      {"local", "x.lines", "one\ntwo\tthree\bfour", false},
      {"local", "x.empty", "", false},
      {"local", "x.bare", "", true},
      {"local", "branch.Feature/A.b\"c.remote", "origin", false},
      {"local", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*", false},
      {"local", "remote.origin.fetch", "+refs/tags/*:refs/tags/*", false},
      {"worktree", "core.sparsecheckout", "true", false},
      {"command", "core.fsmonitor", "false", false},
  };
  TempDir dir;
  testing::write_file(dir / "config", frozen_config_text(listed));
  auto read = run_git_sync(dir.path(), {"config", "--file", (dir / "config").string(), "--list",
                                                 "--show-scope", "-z"});
  ASSERT_EQ(read.status, 0) << read.err;
  auto back = parse_git_settings(read.out);

  std::vector<std::pair<std::string, std::string>> want, got;
  std::vector<bool> want_bare, got_bare;
  for (const auto& s : listed) {
    if ((s.scope != "local" && s.scope != "worktree") || s.key.ends_with(".path")) continue;
    want.emplace_back(s.key, s.value);
    want_bare.push_back(s.bare);
  }
  want.emplace_back("extensions.worktreeconfig", "false");
  want_bare.push_back(false);
  for (const auto& s : back) {
    got.emplace_back(s.key, s.value);
    got_bare.push_back(s.bare);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_bare, want_bare);
}

TEST(FrozenConfigChanges, CarryOverWhatGitWrote) {
  auto local = [](std::string key, std::string value) { return GitSetting{"local", std::move(key), std::move(value), false}; };
  auto copy = [](std::string key, std::string value) { return GitSetting{"command", std::move(key), std::move(value), false}; };
  using Changes = std::vector<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::vector<GitSetting> before;
    std::vector<GitSetting> after;
    Changes changes;
  };
  const std::vector<Case> cases = {
      {"nothing written", {local("core.bare", "false")}, {copy("core.bare", "false"), copy("extensions.worktreeconfig", "false")}, {}},
      {"tracking of a new branch",
       {local("core.bare", "false")},
       {copy("core.bare", "false"), copy("extensions.worktreeconfig", "false"), copy("branch.b.remote", "origin"),
        copy("branch.b.merge", "refs/heads/b")},
       {{"--add", "branch.b.remote", "origin"}, {"--add", "branch.b.merge", "refs/heads/b"}}},
      {"a renamed branch",
       {local("branch.old.remote", "origin")},
       {copy("branch.new.remote", "origin"), copy("extensions.worktreeconfig", "false")},
       {{"--unset-all", "branch.old.remote"}, {"--add", "branch.new.remote", "origin"}}},
      {"a value rewritten",
       {local("x.y", "1"), local("x.y", "2")},
       {copy("x.y", "1"), copy("x.y", "3")},
       {{"--unset-all", "x.y"}, {"--add", "x.y", "1"}, {"--add", "x.y", "3"}}},
      {"settings of other scopes and includes are never the copy's",
       {GitSetting{"global", "g.k", "v", false}, local("include.path", "x"), local("a.b", "c")},
       {copy("a.b", "c")},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(frozen_config_changes(c.before, c.after), c.changes) << c.what;
}

// A checkout whose .git/config an agent keeps swapping, by rename, between a
// clean text and one that names a filter for the changed tracked file and
// an upload-pack program for its origin.
struct SwappedConfig {
  GitRepo upstream{"upstream"};
  TempDir dir;
  std::filesystem::path clone = dir / "clone";
  test::Programs programs;
  std::string clean, hostile;
  std::atomic<bool> stop{false};
  std::thread swapper;

  SwappedConfig() {
    upstream.commit("a.txt", "one\n");
    testing::git_ok(dir.path(), {"clone", "-q", upstream.root().string(), clone.string()});
    testing::write_file(clone / ".gitattributes", "*.txt filter=evil\n");
    testing::write_file(clone / "a.txt", "two\n");
    const auto config = clone / ".git" / "config";
    clean = read_file(config);
    hostile = clean + "[filter \"evil\"]\n\tclean = " + programs.trap("planted-clean") +
              "\n[remote \"origin\"]\n\tuploadpack = " + programs.trap("planted-uploadpack") + "\n";
  }
  void start() {
    swapper = std::thread([this] {
      const auto config = clone / ".git" / "config";
      const auto next = clone / ".git" / "config.next";
      for (bool bad = true; !stop; bad = !bad) {
        testing::write_file(next, bad ? hostile : clean);
        ::rename(next.c_str(), config.c_str());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~SwappedConfig() {
    stop = true;
    if (swapper.joinable()) swapper.join();
    set_judged_config(JudgedConfig::frozen_copy);
  }
};

// A diff that reads the changed file, and a fetch.
std::vector<std::vector<std::string>> swapped_commands() {
  return {git_args("diff", "--stat"), git_args("fetch", "--quiet", "origin")};
}

struct FrozenConfig : testing::RepoTest {
  // `args` again and again until a planted program ran or `rounds` of them
  // did not.
  bool planted_program_ran(SwappedConfig& s, const std::vector<std::string>& args, int rounds) {
    for (int i = 0; i < rounds && s.programs.fired().empty(); ++i) (void)run(run_git(s.clone, args, options()));
    return !s.programs.fired().empty();
  }
};

TEST_F(FrozenConfig, ASwappedConfigRunsNothingItNames) {
  for (const auto& args : swapped_commands()) {
    SwappedConfig s;
    s.start();
    EXPECT_FALSE(planted_program_ran(s, args, 300)) << args.front() << ": " << s.programs.fired();
  }
}

// What the frozen copy stands against: with the listing alone the swap wins.
TEST_F(FrozenConfig, WithTheListingAloneTheSwapWins) {
  for (const auto& args : swapped_commands()) {
    SwappedConfig s;
    set_judged_config(JudgedConfig::listing_only);
    s.start();
    EXPECT_TRUE(planted_program_ran(s, args, 1000)) << args.front();
  }
}

// The gits that make or move git folders, as the engine spells them (a new
// worktree's, a chat's branch rename), while .git/config is swapped between
// its clean text and one making origin a promisor remote with a planted
// upload-pack program and the file transport on by its own name; the
// commit they look up is gone, so a git that read the plant would fetch it.
TEST_F(FrozenConfig, AGitThatNamesGitFoldersFetchesNothingThroughAPlantedPromisor) {
  GitRepo upstream{"upstream"};
  upstream.commit("a.txt", "one\n");
  TempDir dir;
  const auto clone = dir / "clone";
  test::Programs programs;
  const auto plant = test::plant_promisor(upstream.root(), clone, programs);
  const auto ghost_ref = clone / ".git" / "refs" / "heads" / "ghost";
  const auto ghost = read_file(ghost_ref);
  const auto config = clone / ".git" / "config";
  // Git left to itself, with every transport off as a whole, fetches
  // through the plant.
  testing::write_file(config, plant.hostile);
  (void)run_git_sync(clone, {"-c", "protocol.allow=never", "worktree", "add", "--no-checkout", "-b", "probe", "--",
                             (dir / "probe").string(), "ghost"});
  ASSERT_NE(programs.fired(), "");
  programs.reset();
  testing::write_file(config, plant.clean);

  {
    const test::AlternatingFile swapped(config, plant.hostile, plant.clean, std::chrono::microseconds(700));
    for (int i = 0; i < 150 && programs.fired().empty(); ++i) {
      const auto n = std::to_string(i);
      (void)run(run_git(clone,
                        git_args("worktree", "add", "--no-checkout", "-b", "w" + n, "--", (dir / ("wt" + n)).string(),
                                 "ghost"),
                        options(GitTrust::keep_filters)));
      (void)run(run_git(clone, git_args("branch", "-m", "ghost", "moved" + n), options()));
      // A move that failed part-way took the branch with it.
      testing::write_file(ghost_ref, ghost);
    }
  }
  EXPECT_EQ(programs.fired(), "");
}

// A new repository has no configuration to freeze: git init makes one
// pinned to its own git folder, never over a git folder already there,
// whose configuration nobody judged.
TEST_F(FrozenConfig, ANewRepositoryIsMadeOnlyWhereNoGitFolderIs) {
  TempDir dir;
  const auto fresh = dir / "fresh";
  std::filesystem::create_directories(fresh);
  ASSERT_TRUE(run(git(fresh, git_args("init", "-q", "-b", "main"), options())));
  EXPECT_EQ(testing::git_ok(fresh, {"rev-parse", "--path-format=absolute", "--show-toplevel"}),
            std::filesystem::canonical(fresh).string());
  EXPECT_EQ(testing::git_ok(fresh, {"config", "--get", "core.bare"}), "false");
  auto again = run(git(fresh, git_args("init", "-q", "-b", "main"), options()));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("a git folder is there already"), std::string::npos)
      << again.error().message();
}

TEST_F(FrozenConfig, SettingsAGitWritesReachTheRepository) {
  GitRepo upstream{"upstream"};
  upstream.commit("a.txt", "one\n");
  upstream.git({"branch", "feat"});
  upstream.git({"branch", "other"});
  TempDir dir;
  const auto clone = dir / "clone";
  testing::git_ok(dir.path(), {"clone", "-q", upstream.root().string(), clone.string()});
  testing::git_ok(clone, {"remote", "add", "second", upstream.root().string()});
  testing::git_ok(clone, {"fetch", "-q", "second"});
  testing::git_ok(clone, {"config", "checkout.defaultRemote", "origin"});

  ASSERT_TRUE(run(git(clone, git_args("checkout", "--track", "origin/feat", "--"), options(GitTrust::keep_filters))));
  EXPECT_EQ(testing::git_ok(clone, {"rev-parse", "--abbrev-ref", "feat@{upstream}"}), "origin/feat");
  // Git's own choice of the remote branch to follow.
  ASSERT_TRUE(run(git(clone, git_args("checkout", "other", "--"), options(GitTrust::keep_filters))));
  EXPECT_EQ(testing::git_ok(clone, {"rev-parse", "--abbrev-ref", "other@{upstream}"}), "origin/other");
  ASSERT_TRUE(run(git(clone, git_args("branch", "-m", "feat", "renamed"), options())));
  EXPECT_EQ(testing::git_ok(clone, {"rev-parse", "--abbrev-ref", "renamed@{upstream}"}), "origin/feat");
  EXPECT_EQ(run_git_sync(clone, {"config", "--get", "branch.feat.remote"}).status, 1);
  // The branch checked out moves, and its HEAD with it.
  ASSERT_TRUE(run(git(clone, git_args("branch", "-m", "other", "current"), options())));
  EXPECT_EQ(testing::git_ok(clone, {"branch", "--show-current"}), "current");
  EXPECT_EQ(testing::git_ok(clone, {"rev-parse", "--abbrev-ref", "current@{upstream}"}), "origin/other");
  // A new worktree records the real common folder, and its branch follows.
  const auto wt = dir / "wt";
  ASSERT_TRUE(run(git(clone, git_args("worktree", "add", "--no-checkout", "-b", "w", "--", wt.string(), "origin/feat"),
                      options(GitTrust::keep_filters))));
  EXPECT_EQ(testing::git_ok(wt, {"rev-parse", "--abbrev-ref", "w@{upstream}"}), "origin/feat");
  EXPECT_EQ(testing::git_ok(wt, {"rev-parse", "--path-format=absolute", "--git-common-dir"}),
            std::filesystem::canonical(clone / ".git").string());
  EXPECT_EQ(run(git(wt, git_args("rev-parse", "--path-format=absolute", "--git-common-dir"), options())),
            std::filesystem::canonical(clone / ".git").string());
}

// The data folder on a full disk, the temporary folder beside it with
// room: no copy is made in the temporary folder. A git that writes (a new
// branch's upstream) is refused, the refusal naming the data folder and the
// system's cause; reads (a status, a branch list) go on in the room kept
// there, which is whole again after each; once there is room the write
// goes through, its setting carried.
void full_folder_case() {
  TempDir dir;
  const auto data = dir / "data";
  const auto tmp = dir / "tmp";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(tmp);
  // Room for the room and the disk's last bytes it leaves to others.
  auto refused_mount = ::tessarin::test::mount_small_disk(data, "12m");
  ASSERT_FALSE(refused_mount) << *refused_mount;
  // Its threads start in the new mount namespace, which is this thread's.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  auto run = [&](auto work) { return rt::block_on(runtime, std::move(work)); };
  GitRepo repo;
  repo.commit("a.txt", "one\n");
  auto opts = options();
  auto vars = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", (dir / "home").string()},
                                                 {"TESSARIN_DATA_DIR", data.string()}, {"TMPDIR", tmp.string()}};
  opts.base_env = env::Environment::from(vars);
  // As the engine's start does.
  keep_frozen_copy_room(opts.base_env);
  const auto room = data / "tmp" / std::string(frozen_place) / std::string(kept_room_file);
  ASSERT_EQ(fs::kept_room(room), kept_room_size);
  ::tessarin::test::fill_disk(data / "filler");

  auto written = run(run_git(repo.root(), {"branch", "--track", "feature", "main"}, opts));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "cannot write git's frozen configuration in the data folder " + data.string() +
                                           ": No space left on device (os error 28); free space on its disk");
  EXPECT_EQ(run_git_sync(repo.root(), {"rev-parse", "--verify", "-q", "feature"}).out, "");
  for (int n = 0; n < 10; ++n) {
    auto status = run(run_git(repo.root(), {"status", "--porcelain"}, opts));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->success()) << status->err;
    auto listed = run(git(repo.root(), git_args("branch", "--list"), opts));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, "* main");
    EXPECT_EQ(fs::kept_room(room), kept_room_size) << "after read " << n;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  std::filesystem::remove(data / "filler");
  auto tracked = run(run_git(repo.root(), {"branch", "--track", "feature", "main"}, opts));
  ASSERT_TRUE(tracked) << tracked.error().message();
  EXPECT_TRUE(tracked->success()) << tracked->err;
  EXPECT_EQ(testing::git_ok(repo.root(), {"config", "branch.feature.merge"}), "refs/heads/main");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ASSERT_EQ(::umount2(data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

// The engine's first gits after its start make their copies at the same
// moment, into a place none of them has made yet: each is made, whichever
// git makes the place.
TEST(FrozenConfigPlace, CopiesMadeAtOnceInAPlaceNotYetThereAreAllMade) {
  for (int round = 0; round < 20; ++round) {
    TempDir data;
    const auto env = env::Environment::from({{"TESSARIN_DATA_DIR", (data / "data").string()}});
    constexpr int gits = 8;
    std::atomic<int> ready{0};
    std::vector<std::optional<Result<FrozenCommonDir>>> made(gits);
    std::vector<std::thread> threads;
    for (int i = 0; i < gits; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < gits) std::this_thread::yield();
        made[i] = make_frozen_common_dir(std::nullopt, "[core]\n\tbare = false\n", env);
      });
    for (auto& t : threads) t.join();
    for (auto& m : made) {
      ASSERT_TRUE(m && *m) << "round " << round << ": " << (m ? (*m).error().message() : std::string("none"));
      EXPECT_EQ((**m).dir.parent_path(), data / "data" / "tmp" / std::string(frozen_place));
      remove_frozen_common_dir(**m);
    }
  }
}

TEST(FrozenConfigPlace, AFullDataFolderRefusesAWriteNamingItAndKeepsRoomForReads) {
  {
    TempDir probe;
    if (auto refused = ::tessarin::test::mount_small_disk(probe.path(), "1m"))
      GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
    ::umount2(probe.path().c_str(), MNT_DETACH);
  }
  // A mount namespace made now is this thread's alone: the thread that
  // starts the runner's children, once an earlier test started it, would
  // not see the small disks. A fresh run of this program gets them all.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        full_folder_case();
        std::fprintf(stderr, "%s\n", ::testing::Test::HasFailure() ? "failed" : "held");
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "held");
}

}  // namespace
}  // namespace tessarin::engine::git
