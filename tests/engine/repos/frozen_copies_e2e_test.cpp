// Git's copies of a repository's configuration (which hold its remote's URL
// with the credential in it), over the engine program: they lie in the data
// folder and never in the temporary folder, not even with the data folder's
// disk full, where a process of the user's that may write the temporary
// folder (as an agent can) would rewrite them while git runs. On a full
// disk a git that writes is refused naming the data folder and the cause,
// the reads go on, and all works again once there is room. Copies a kill -9
// left are gone after the next start with none of that run's gits running,
// and an older engine's (in `git-config/`, and in the temporary folder as
// `git-config.elsewhere` noted them) after the next start.
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/git/private_index.hpp"
#include "support/created_names.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/small_disk.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using apps::testing::RunningEngine;

// The copies (and the files kept beside them) in `folder`.
std::vector<std::filesystem::path> copies_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("git-config-")) out.push_back(it->path());
  return out;
}

// The copies in `folder` that no process of `pids` made.
std::vector<std::filesystem::path> copies_of(const std::filesystem::path& folder, const std::set<pid_t>& pids) {
  std::vector<std::filesystem::path> out;
  for (const auto& copy : copies_in(folder))
    for (pid_t pid : pids)
      if (copy.filename().string().starts_with(fmt::format("git-config-{}-", pid))) out.push_back(copy);
  return out;
}

std::string names_of(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += " " + p.filename().string();
  return out;
}

// An engine with its own temporary folder, and a repository with changes
// whose origin's URL holds a credential.
struct Copies {
  RunningEngine e;
  test::GitRepo repo{"repo"};
  std::filesystem::path tmp = e.home.dir.path() / "tmp";
  std::filesystem::path place = e.home.data / "tmp" / "git";

  Copies() {
    repo.commit("a.txt", "one\n", "first");
    repo.git({"remote", "add", "origin", "https://someone:secret-token@example.invalid/r.git"});
    for (int n = 0; n < 200; ++n) test::write_file(repo.root() / fmt::format("f{}.txt", n), "new\n");
    test::write_file(repo.root() / "a.txt", "two\n");
    std::filesystem::create_directories(e.home.data);
    std::filesystem::create_directories(tmp);
    e.env["TMPDIR"] = tmp.string();
    e.env["TESSARIN_WORKTREES_DIR"] = (e.home.dir / "worktrees").string();
  }
  std::string diff_params() const { return R"({"cwd":)" + json_quoted(repo.root().string()) + "}"; }
  std::string repo_params() const { return R"({"repoPath":)" + json_quoted(repo.root().string()) + "}"; }
  void kill() {
    ::kill(e.engine->pid(), SIGKILL);
    e.engine->wait();
    e.client.reset();
  }
};

TEST(FrozenCopies, CopiesAKilledEngineLeftAreGoneAfterTheNextStart) {
  Copies f;
  std::set<pid_t> killed;
  for (int round = 0; round < 12 && copies_of(f.place, killed).size() < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(f.e.start());
    killed.insert(f.e.engine->pid());
    for (int n = 0; n < 8; ++n) f.e.client->send(f.e.next_id++, "GetCheckoutDiff", f.diff_params());
    EXPECT_TRUE(test::eventually([&] { return !copies_in(f.place).empty(); }, 60s, 1ms));
    f.kill();
  }
  const auto left = copies_of(f.place, killed);
  ASSERT_FALSE(left.empty()) << "no kill left a copy";
  EXPECT_TRUE(copies_in(f.tmp).empty()) << "in the temporary folder:" << names_of(copies_in(f.tmp));
  ASSERT_NO_FATAL_FAILURE(f.e.start());
  const auto diff = f.e.call("GetCheckoutDiff", f.diff_params());
  EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
  EXPECT_TRUE(copies_of(f.place, killed).empty()) << "left after the start:" << names_of(copies_of(f.place, killed));
  f.e.stop();
}

TEST(FrozenCopies, ASwitchAKilledEngineLeftRunningKeepsItsCopyUntilItEnded) {
  Copies f;
  // A switch whose checkout waits in the user's own filter until told.
  const auto started = f.e.home.dir.path() / "filter-started";
  const auto release = f.e.home.dir.path() / "filter-release";
  std::ofstream(f.e.home.home / ".gitconfig")
      << "[filter \"hang\"]\n\tsmudge = \"touch '" << started.string() << "'; while [ ! -e '" << release.string()
      << "' ]; do sleep 0.05; done; cat\"\n";
  test::GitRepo switched{"switched"};
  switched.commit("README", "readme\n", "first");
  switched.git({"checkout", "-q", "-b", "hang"});
  switched.commit(".gitattributes", "*.bin filter=hang\n", "filtered");
  switched.commit("big.bin", "content\n", "filtered file");
  switched.git({"checkout", "-q", "main"});
  ASSERT_NO_FATAL_FAILURE(f.e.start());
  const std::set<pid_t> killed = {f.e.engine->pid()};
  f.e.client->send(f.e.next_id++, "SwitchRef",
                   R"({"repoPath":)" + json_quoted(switched.root().string()) + R"(,"refName":"hang"})");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); }));
  ASSERT_FALSE(copies_of(f.place, killed).empty());
  f.kill();
  // The start leaves the killed engine's copies to the switch's git, which
  // still reads its own; it carries it back and removes it once it ended.
  ASSERT_NO_FATAL_FAILURE(f.e.start());
  EXPECT_FALSE(copies_of(f.place, killed).empty());
  test::write_file(release, "");
  const auto notes = f.e.home.data / "running-gits";
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(notes) || std::filesystem::is_empty(notes); }));
  EXPECT_EQ(test::git_ok(switched.root(), {"branch", "--show-current"}), "hang");
  f.e.stop();
  ASSERT_NO_FATAL_FAILURE(f.e.start());
  f.e.stop();
  EXPECT_TRUE(copies_of(f.place, killed).empty()) << "left:" << names_of(copies_of(f.place, killed));
  EXPECT_TRUE(copies_in(f.tmp).empty()) << "in the temporary folder:" << names_of(copies_in(f.tmp));
}

// A folder made as an engine made its copies: 0700 with a config in it.
void made_copy(const std::filesystem::path& copy) {
  std::filesystem::create_directories(copy);
  ::chmod(copy.c_str(), 0700);
  test::write_file(copy / "config", "[remote \"origin\"]\n\turl = https://someone:secret@example.invalid/r.git\n");
}

TEST(FrozenCopies, AnOlderEnginesCopiesAreGoneAfterTheNextStart) {
  Copies f;
  // Its own folder of copies, and copies in the temporary folder, each
  // noted by its path in 512 bytes of the note; beside them a copy's name
  // on a folder others may enter, and a folder of the user's, both noted
  // too, and a copy the note does not name.
  const auto older = f.e.home.data / "git-config";
  made_copy(older / "git-config-1-0");
  made_copy(f.tmp / "git-config-1-1");
  test::write_file(f.tmp / "git-config-1-1.judged", "local\0core.bare\nfalse\0");
  test::write_file(f.tmp / "git-config-1-1.carry", "");
  made_copy(f.tmp / "git-config-1-2");
  ::chmod((f.tmp / "git-config-1-2").c_str(), 0755);
  std::filesystem::create_directories(f.tmp / "users");
  made_copy(f.tmp / "git-config-1-3");
  std::string note(64 * 512, '\0');
  const std::array<std::filesystem::path, 3> noted = {f.tmp / "git-config-1-1", f.tmp / "git-config-1-2", f.tmp / "users"};
  for (std::size_t i = 0; i < noted.size(); ++i) note.replace(i * 512, noted[i].native().size(), noted[i].native());
  test::write_file(f.e.home.data / "git-config.elsewhere", note);

  ASSERT_NO_FATAL_FAILURE(f.e.start());
  f.e.stop();
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "git-config-1-1"));
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "git-config-1-1.judged"));
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "git-config-1-1.carry"));
  EXPECT_FALSE(std::filesystem::exists(f.e.home.data / "git-config.elsewhere"));
  EXPECT_TRUE(std::filesystem::exists(f.tmp / "git-config-1-2"));
  EXPECT_TRUE(std::filesystem::exists(f.tmp / "users"));
  EXPECT_TRUE(std::filesystem::exists(f.tmp / "git-config-1-3"));
}

// With the data folder's disk full, a process of the user's that may write
// the temporary folder watches it and, in every copy it finds there,
// appends an attributes file and a clean filter of its own to the config,
// writes a `commondir` naming its own repository (whose config names an
// fsmonitor program), makes an admin folder of its own and drops a branch
// from the packed refs.
TEST(FrozenCopies, AFullDataFolderPutsNoCopyInTheTemporaryFolderAndAllWorksOnceThereIsRoom) {
  Copies f;
  if (auto refused = test::mount_small_disk(f.e.home.data, "24m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{f.e.home.data};
  f.repo.git({"branch", "kept"});
  f.repo.git({"pack-refs", "--all"});
  const auto refs_before = f.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
  const auto mark = f.e.home.dir.path() / "MARK";
  test::GitRepo theirs{"theirs"};
  theirs.commit("b.txt", "two\n", "theirs");
  theirs.git({"config", "core.fsmonitor", "touch '" + mark.string() + "'; false"});
  const auto attributes = f.e.home.dir.path() / "attributes";
  test::write_file(attributes, "* filter=theirs\n");

  // What is made in the temporary folder, as the kernel tells it: the
  // agent below may be too slow to see a copy that comes and goes.
  test::CreatedNames made_in_tmp(f.tmp);
  ASSERT_NO_FATAL_FAILURE(f.e.start());
  const auto filler = f.e.home.data / "filler";
  test::fill_disk(filler);
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread agent([&] {
    std::set<std::string> done;
    const auto added = fmt::format("[core]\n\tattributesFile = {}\n[filter \"theirs\"]\n\tclean = \"touch '{}'; cat\"\n",
                                   attributes.string(), mark.string());
    while (!stop) {
      for (const auto& copy : copies_in(f.tmp)) {
        if (!done.insert(copy.string()).second) continue;
        ++seen;
        const int fd = ::open((copy / "config").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          (void)::write(fd, added.data(), added.size());
          ::close(fd);
        }
        std::error_code ec;
        std::ofstream(copy / "commondir") << (theirs.root() / ".git").string() << "\n";
        std::filesystem::create_directories(copy / "worktrees" / "evil", ec);
        std::ofstream(copy / "worktrees" / "evil" / "commondir") << (theirs.root() / ".git").string() << "\n";
        std::ofstream(copy / "packed-refs", std::ios::trunc) << "# pack-refs with: peeled fully-peeled sorted \n";
      }
      std::this_thread::sleep_for(100us);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, agent};

  // Reads go on in the room the engine keeps; a write is refused, naming
  // the data folder and the cause.
  for (int n = 0; n < 5; ++n) {
    const auto diff = f.e.call("GetCheckoutDiff", f.diff_params());
    EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
    const auto refs = f.e.call("ListRefs", f.repo_params());
    EXPECT_NE(refs.find(R"("kept")"), std::string::npos) << refs;
  }
  const auto create = R"({"repoPath":)" + json_quoted(f.repo.root().string()) + R"(,"branch":"main"})";
  const auto refused = f.e.client->call(f.e.next_id++, "CreateWorktree", create, 60s);
  EXPECT_NE(refused.find(f.e.home.data.string()), std::string::npos) << refused;
  EXPECT_NE(refused.find("No space left on device"), std::string::npos) << refused;

  std::filesystem::remove(filler);
  const auto created = f.e.client->call(f.e.next_id++, "CreateWorktree", create, 60s);
  EXPECT_FALSE(created.starts_with("err")) << created;
  EXPECT_NE(f.repo.git({"worktree", "list", "--porcelain"}).find("branch refs/heads/tessarin/"), std::string::npos);
  const auto diff = f.e.call("GetCheckoutDiff", f.diff_params());
  EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
  f.e.stop();
  stop = true;
  agent.join();

  EXPECT_EQ(seen, 0) << "copies made in the temporary folder";
  for (const auto& name : made_in_tmp.take())
    EXPECT_FALSE(name.starts_with("git-config-")) << "a copy made in the temporary folder: " << name;
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the other repository's program ran";
  (void)test::run_git_sync(f.repo.root(), {"status", "--porcelain"});
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the user's git ran the other repository's program";
  EXPECT_FALSE(std::filesystem::exists(f.repo.root() / ".git" / "commondir"));
  EXPECT_FALSE(std::filesystem::exists(f.repo.root() / ".git" / "worktrees" / "evil"));
  EXPECT_EQ(test::read_file(f.repo.root() / ".git" / "config").find("theirs"), std::string::npos);
  // The refs as they were, and the new worktree's branch.
  auto refs = f.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
  EXPECT_NE(refs.find(refs_before), std::string::npos) << refs;
}

// The bytes of the room the engine keeps for git's reads.
std::uintmax_t room_of(const Copies& f) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(f.place / std::string(kept_room_file), ec);
  return ec ? 0 : size;
}

// A start on a data folder whose disk has less free than the room the
// engine keeps for git's reads: the stores open first and the engine comes
// up with less room; once the disk has room again, a read takes it back
// whole. The same for a start with the room an earlier run kept whole, on a
// disk that filled up since.
TEST(FrozenCopies, AStartWithLessFreeThanTheRoomComesUpAndTakesTheRoomOnceThereIsSpace) {
  Copies f;
  if (auto refused = test::mount_small_disk(f.e.home.data, "24m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{f.e.home.data};
  const auto filler = f.e.home.data / "filler";
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "a new data folder with half the room free" : "the room kept whole, the disk full since");
    test::fill_disk(filler);
    if (fresh) std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - kept_room_size / 2);
    ASSERT_NO_FATAL_FAILURE(f.e.start());
    EXPECT_LT(room_of(f), kept_room_size);
    auto diff = f.e.call("GetCheckoutDiff", f.diff_params());
    EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
    std::filesystem::remove(filler);
    diff = f.e.call("GetCheckoutDiff", f.diff_params());
    EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
    EXPECT_TRUE(test::eventually([&] { return room_of(f) == kept_room_size; })) << room_of(f);
    f.e.stop();
  }
}

// Each checkout's folder of index copies the diffs keep in the data folder.
std::vector<std::filesystem::path> index_copies(const Copies& f) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(f.e.home.data / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("diff-indexes-")) continue;
    std::error_code inner;
    for (std::filesystem::directory_iterator c(it->path(), inner), e; !inner && c != e; c.increment(inner))
      out.push_back(c->path());
  }
  return out;
}

// Worktrees made, diffed and removed one after another leave no index copy
// of theirs in the data folder; made and diffed, and left, the checkouts
// keeping copies at once stay within the bound.
TEST(FrozenCopies, IndexCopiesGoWithTheirWorktreesAndStayBounded) {
  Copies f;
  ASSERT_NO_FATAL_FAILURE(f.e.start());
  const auto create = R"({"repoPath":)" + json_quoted(f.repo.root().string()) + R"(,"branch":"main"})";
  auto diffed_worktree = [&]() -> std::filesystem::path {
    const auto reply = f.e.client->call(f.e.next_id++, "CreateWorktree", create, 60s);
    const auto made = json::parse(reply);
    EXPECT_TRUE(made && made->find("path")) << reply;
    if (!made || !made->find("path")) return {};
    const std::filesystem::path path(made->find("path")->as_string());
    test::write_file(path / "a.txt", "changed\n");
    const auto diff = f.e.call("GetCheckoutDiff", R"({"cwd":)" + json_quoted(path.string()) + "}");
    EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
    return path;
  };
  for (int n = 0; n < 20; ++n) {
    const auto worktree = diffed_worktree();
    ASSERT_FALSE(worktree.empty());
    EXPECT_FALSE(index_copies(f).empty()) << "the diff kept no copy";
    const auto removed = f.e.call("DeleteWorktree", R"({"repoPath":)" + json_quoted(f.repo.root().string()) +
                                                        R"(,"worktreePath":)" + json_quoted(worktree.string()) + "}");
    EXPECT_EQ(removed, R"({"ok":true})");
  }
  EXPECT_TRUE(test::eventually([&] { return index_copies(f).empty(); })) << index_copies(f).size() << " left";

  for (std::size_t n = 0; n < kept_indexes_at_once + 4; ++n) {
    ASSERT_FALSE(diffed_worktree().empty());
    EXPECT_LE(index_copies(f).size(), kept_indexes_at_once);
  }
  f.e.stop();
}

}  // namespace
}  // namespace tessarin::engine::git
