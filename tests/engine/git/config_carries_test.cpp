// What a start makes of the notes of settings carries an earlier run left:
// the lock a dead engine took goes and its settings land; a lock the
// engine did not make stays until its holder lets go, then they land; a
// live engine's note and lock are left as they are; settings that landed
// before the engine died are not carried twice, whether or not the file
// staged for them still has its name, nor once the user's git rewrote the
// file since. And a text prepared in a scratch file that someone changed
// meanwhile lands nowhere.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/private_file.hpp"
#include "base/json/codec.hpp"
#include "engine/git/config_carries.hpp"
#include "engine/git/frozen_config.hpp"
#include "harness/process/process_table.hpp"
#include "git_support.hpp"
#include "support/pid_file.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using testing::GitRepo;
using testing::TempDir;
using ::tessarin::test::ended_pid;
using ::tessarin::test::run_git_sync;

struct ConfigCarriesStart : testing::RepoTest {
  // Drives the runtime until `done` holds, a minute at most.
  bool drive_until(std::function<bool()> done) {
    auto wait = [](std::function<bool()> holds) -> rt::Awaitable<bool> {
      for (int n = 0; n < 6000; ++n) {
        if (holds()) co_return true;
        co_await rt::sleep(rt::system_clock(), 10ms);
      }
      co_return holds();
    };
    auto held = run(wait(std::move(done)));
    return held && *held;
  }
};

enum class Left {
  dead_engines_lock,
  dead_engines_lock_mid_edit,  // killed while libgit2 edited its scratch
  users_lock,
  live_engines_lock,
  landed_before_the_death,
  landed_staged_gone
};

TEST_F(ConfigCarriesStart, AStartFreesOnlyTheLockADeadEngineTookAndCarriesItsSettings) {
  for (const auto left : {Left::dead_engines_lock, Left::dead_engines_lock_mid_edit, Left::users_lock,
                          Left::live_engines_lock, Left::landed_before_the_death, Left::landed_staged_gone}) {
    SCOPED_TRACE(static_cast<int>(left));
    GitRepo repo{"repo"};
    repo.commit("a.txt", "one\n");
    TempDir data;
    const auto git_dir = repo.root() / ".git";
    const auto config = git_dir / "config";
    const auto lock = git_dir / "config.lock";
    const auto staged = git_dir / "config.carry-1-2-3";
    const bool live = left == Left::live_engines_lock;
    ConfigCarryNote note{.config = config.string(),
                         .changes = {{"--add", "carry.seen", "yes"}},
                         .pid = live ? ::getpid() : ended_pid(),
                         .start_ticks = live ? harness::process::start_ticks(::getpid()).value_or(0) : 1,
                         .lock = lock.string(),
                         .staged = staged.string(),
                         .done = std::nullopt};
    const auto users_text = ::tessarin::test::read_file(config);
    switch (left) {
      case Left::dead_engines_lock_mid_edit:
        testing::write_file(data / "config-carries" / "1-2-3.scratch", users_text);
        testing::write_file(data / "config-carries" / "1-2-3.scratch.lock", users_text);
        [[fallthrough]];
      case Left::dead_engines_lock:
      case Left::live_engines_lock:
        testing::write_file(staged, users_text + "[carry]\n\tseen = yes\n");
        std::filesystem::create_hard_link(staged, lock);
        break;
      case Left::users_lock: testing::write_file(lock, users_text); break;
      case Left::landed_before_the_death:
        testing::write_file(staged, users_text + "[carry]\n\tseen = yes\n");
        std::filesystem::remove(config);
        std::filesystem::create_hard_link(staged, config);
        break;
      case Left::landed_staged_gone: {
        // Renamed over the config, and its staged name gone: the note
        // knows the file by its inode.
        testing::write_file(config, users_text + "[carry]\n\tseen = yes\n");
        struct stat st {};
        ASSERT_EQ(::stat(config.c_str(), &st), 0);
        note.staged_dev = st.st_dev;
        note.staged_ino = st.st_ino;
        break;
      }
    }
    const auto note_file = data / "config-carries" / "1-2-3.json";
    ASSERT_TRUE(fs::write_private_file(note_file, json::write(note)));

    ConfigCarries carries(data / "config-carries", env::Environment::from_process(), rt::system_clock());
    carries.resume(runtime.executor());
    // What the start freed is decided as it resumes.
    EXPECT_EQ(std::filesystem::exists(lock), left == Left::users_lock || live);
    EXPECT_EQ(std::filesystem::exists(staged), live);
    if (left == Left::users_lock) {
      EXPECT_TRUE(drive_until([&] { return std::filesystem::exists(lock); }));
      std::filesystem::remove(lock);
    }
    if (live) {
      EXPECT_TRUE(std::filesystem::exists(note_file));
      EXPECT_EQ(run_git_sync(repo.root(), {"config", "--get-all", "carry.seen"}).out, "");
      std::filesystem::remove(lock);
      std::filesystem::remove(staged);
    } else {
      EXPECT_TRUE(drive_until([&] { return !std::filesystem::exists(note_file); }));
      EXPECT_EQ(run_git_sync(repo.root(), {"config", "--get-all", "carry.seen"}).out, "yes\n");
      EXPECT_FALSE(std::filesystem::exists(lock));
    }
    EXPECT_FALSE(std::filesystem::exists(data / "config-carries" / "1-2-3.scratch.lock"));
    EXPECT_EQ(run_git_sync(repo.root(), {"config", "user.probe", "1"}).status, 0);
    run(carries.stop());
  }
}

// The settings a command carries, as the engine works them out: a new
// branch's upstream, or a renamed branch's own settings moved.
enum class Carried { upstream, moved_section };

// A kill just after the carry's lock was renamed over the config (its
// staged name still there, or gone too), then the user's `git config`, which
// rewrites the file under a new inode, then a start: the start cannot tell
// by the inode that the settings landed, and carrying them again leaves each
// key with the one value it had.
TEST_F(ConfigCarriesStart, SettingsThatLandedBeforeAKillLandOnceThoughTheUsersGitRewroteTheFileSince) {
  auto local = [](std::string key, std::string value) { return GitSetting{"local", std::move(key), std::move(value)}; };
  for (const auto carried : {Carried::upstream, Carried::moved_section}) {
    for (const bool staged_gone : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", carried == Carried::upstream ? "upstream" : "moved section",
                               staged_gone ? "staged file gone" : "staged file named"));
      GitRepo repo{"repo"};
      repo.commit("a.txt", "one\n");
      TempDir data;
      const auto git_dir = repo.root() / ".git";
      const auto config = git_dir / "config";
      const auto staged = git_dir / "config.carry-1-2-3";
      const auto git_config = [&](std::vector<std::string> args) {
        auto ran = run_git_sync(repo.root(), std::move(args));
        EXPECT_EQ(ran.status, 0) << ran.err;
        return ran.out;
      };
      std::vector<GitSetting> judged, after;
      if (carried == Carried::upstream) {
        after = {local("branch.feature.remote", "origin"), local("branch.feature.merge", "refs/heads/feature")};
      } else {
        git_config({"config", "branch.old.remote", "origin"});
        git_config({"config", "branch.old.merge", "refs/heads/old"});
        judged = {local("branch.old.remote", "origin"), local("branch.old.merge", "refs/heads/old")};
        after = {local("branch.new.remote", "origin"), local("branch.new.merge", "refs/heads/old")};
      }
      const auto changes = frozen_config_changes(judged, after);
      ASSERT_FALSE(changes.empty());
      // What the killed run's carry renamed over the config: the file with
      // the changes made, staged beside it.
      std::filesystem::copy_file(config, staged);
      for (const auto& change : changes) {
        std::vector<std::string> args = {"config", "--file", staged.string()};
        args.insert(args.end(), change.begin(), change.end());
        git_config(std::move(args));
      }
      struct stat st {};
      ASSERT_EQ(::stat(staged.c_str(), &st), 0);
      std::filesystem::remove(config);
      std::filesystem::create_hard_link(staged, config);
      if (staged_gone) std::filesystem::remove(staged);
      ConfigCarryNote note{.config = config.string(),
                           .changes = changes,
                           .pid = ended_pid(),
                           .start_ticks = 1,
                           .lock = (git_dir / "config.lock").string(),
                           .staged = staged.string(),
                           .staged_dev = st.st_dev,
                           .staged_ino = st.st_ino,
                           .done = std::nullopt};
      const auto note_file = data / "config-carries" / "1-2-3.json";
      ASSERT_TRUE(fs::write_private_file(note_file, json::write(note)));
      // The user's git writes the config anew before the next start.
      git_config({"config", "user.x", "y"});

      ConfigCarries carries(data / "config-carries", env::Environment::from_process(), rt::system_clock());
      carries.resume(runtime.executor());
      EXPECT_TRUE(drive_until([&] { return !std::filesystem::exists(note_file); }));
      for (const auto& s : after)
        EXPECT_EQ(run_git_sync(repo.root(), {"config", "--get-all", s.key}).out, s.value + "\n") << s.key;
      for (const auto& s : judged)
        EXPECT_EQ(run_git_sync(repo.root(), {"config", "--get-all", s.key}).out, "") << s.key;
      EXPECT_EQ(git_config({"config", "--get-all", "user.x"}), "y\n");
      // git can set each carried key again: none holds two values.
      for (const auto& s : after) git_config({"config", s.key, s.value});
      EXPECT_FALSE(std::filesystem::exists(staged));
      EXPECT_FALSE(std::filesystem::exists(git_dir / "config.lock"));
      run(carries.stop());
    }
  }
}

// What is done to the scratch once the config's bytes are written there.
enum class Tamper { none, adds_a_program, adds_a_value_beside_the_carried, drops_the_users, changes_the_users };

TEST_F(ConfigCarriesStart, ATextPreparedInAScratchSomeoneChangedLandsNowhere) {
  // A file of forms the check must read as git does: an include, a bare
  // key, a subsection in capitals, a key with several values.
  const std::string users_part =
      "[include]\n\tpath = extra.inc\n[core]\n\tquiet\n[branch \"Main\"]\n\tremote = old\n"
      "[remote \"origin\"]\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n[user]\n\tkeep = mine\n";
  const ConfigChanges changes = {{"--unset-all", "Branch.Main.Remote"},
                                 {"--add", "branch.Main.remote", "origin"},
                                 {"--add", "remote.origin.fetch", "+refs/tags/*:refs/tags/*"}};
  for (const bool noted : {false, true}) {
    for (const auto tamper : {Tamper::none, Tamper::adds_a_program, Tamper::adds_a_value_beside_the_carried,
                              Tamper::drops_the_users, Tamper::changes_the_users}) {
      SCOPED_TRACE(fmt::format("{} {}", noted ? "noted" : "in the call", static_cast<int>(tamper)));
      GitRepo repo{"repo"};
      TempDir data;
      const auto git_dir = repo.root() / ".git";
      const auto config = git_dir / "config";
      testing::write_file(config, ::tessarin::test::read_file(config) + users_part);
      const auto before = ::tessarin::test::read_file(config);
      set_scratch_written_hook([tamper](const std::filesystem::path& scratch) {
        auto text = ::tessarin::test::read_file(scratch);
        switch (tamper) {
          case Tamper::none: return;
          case Tamper::adds_a_program: text += "[core]\n\tfsmonitor = touch MARK\n"; break;
          case Tamper::adds_a_value_beside_the_carried: text += "[remote \"origin\"]\n\tfetch = +refs/*:refs/*\n"; break;
          case Tamper::drops_the_users: text.erase(text.find("\tkeep = mine\n"), 13); break;
          case Tamper::changes_the_users: text.replace(text.find("keep = mine"), 11, "keep = theirs"); break;
        }
        testing::write_file(scratch, text);
      });
      ConfigCarries carries(data / "config-carries", env::Environment::from_process(), rt::system_clock());
      carries.resume(runtime.executor());
      Result<void> carried = noted ? run(carries.carry(config, changes, std::nullopt, data / "unnoted.scratch"))
                                   : run(carry_config_changes(config, data / "scratch", changes,
                                                              env::Environment::from_process(), rt::system_clock(),
                                                              std::nullopt));
      set_scratch_written_hook(nullptr);
      if (tamper == Tamper::none) {
        EXPECT_TRUE(carried) << carried.error().message();
        EXPECT_EQ(run_git_sync(repo.root(), {"config", "--get-all", "branch.Main.remote"}).out, "origin\n");
        EXPECT_EQ(run_git_sync(repo.root(), {"config", "--get-all", "remote.origin.fetch"}).out,
                  "+refs/heads/*:refs/remotes/origin/*\n+refs/tags/*:refs/tags/*\n");
        EXPECT_EQ(run_git_sync(repo.root(), {"config", "--get-all", "user.keep"}).out, "mine\n");
      } else {
        EXPECT_FALSE(carried);
        EXPECT_EQ(::tessarin::test::read_file(config), before);
      }
      // Nothing of the carry is left: no lock, staged file, scratch or note.
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(git_dir))
        if (entry.path().filename().native().starts_with("config.")) left.push_back(entry.path().filename());
      for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path()))
        if (entry.is_regular_file()) left.push_back(entry.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{});
      run(carries.stop());
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::git
