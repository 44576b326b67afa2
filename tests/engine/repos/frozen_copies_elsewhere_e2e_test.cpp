// The engine program with its data folder full, so that git's copies of a
// repository's configuration (which hold its remote's URL with the
// credential in it) go to the temporary folder: copies a kill -9 left
// there are gone after the next start and stop, or, while a switch the
// killed engine left still runs at that start, after the stop once it
// ended; and a copy that another
// process of the user's rewrites there while a diff runs (as an agent that
// may write the temporary folder can) brings nothing into the repository.
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/small_disk.hpp"

namespace tessarin::engine::repos {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using apps::testing::RunningEngine;

// The copies (and the files kept beside them) in `tmp`.
std::vector<std::filesystem::path> copies_in(const std::filesystem::path& tmp) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("git-config-")) out.push_back(it->path());
  return out;
}

// An engine whose data folder is a small disk, its temporary folder a
// folder of the test's, and a repository with changes whose origin's URL
// holds a credential.
struct FullDataFolder {
  RunningEngine e;
  test::GitRepo repo{"repo"};
  std::filesystem::path tmp = e.home.dir.path() / "tmp";
  std::filesystem::path filler = e.home.data / "filler";
  bool mounted = false;

  FullDataFolder() {
    repo.commit("a.txt", "one\n", "first");
    repo.git({"remote", "add", "origin", "https://someone:secret-token@example.invalid/r.git"});
    for (int n = 0; n < 200; ++n) test::write_file(repo.root() / fmt::format("f{}.txt", n), "new\n");
    test::write_file(repo.root() / "a.txt", "two\n");
    std::filesystem::create_directories(e.home.data);
    std::filesystem::create_directories(tmp);
    e.env["TMPDIR"] = tmp.string();
  }
  ~FullDataFolder() {
    if (mounted) ::umount2(e.home.data.c_str(), MNT_DETACH);
  }
  // Started with room, then filled.
  void start_full() {
    std::filesystem::remove(filler);
    ASSERT_NO_FATAL_FAILURE(e.start());
    test::fill_disk(filler);
  }
  std::string diff_params() const { return R"({"cwd":)" + json_quoted(repo.root().string()) + "}"; }
};

#define MOUNT_SMALL_DATA_FOLDER(f)                                                  \
  do {                                                                              \
    if (auto refused = test::mount_small_disk((f).e.home.data, "16m"))              \
      GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")"; \
    (f).mounted = true;                                                             \
  } while (0)

TEST(FrozenCopiesElsewhere, CopiesAKilledEngineLeftInTheTemporaryFolderAreGoneAfterTheNextStartAndStop) {
  FullDataFolder f;
  MOUNT_SMALL_DATA_FOLDER(f);
  // Killed while diffs' copies stand in the temporary folder, until some
  // are left there.
  for (int round = 0; round < 12 && copies_in(f.tmp).size() < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(f.start_full());
    for (int n = 0; n < 8; ++n) f.e.client->send(f.e.next_id++, "GetCheckoutDiff", f.diff_params());
    EXPECT_TRUE(test::eventually([&] { return !copies_in(f.tmp).empty(); }, 60s, 1ms));
    ::kill(f.e.engine->pid(), SIGKILL);
    f.e.engine->wait();
    f.e.client.reset();
  }
  const auto left = copies_in(f.tmp);
  ASSERT_FALSE(left.empty()) << "no kill left a copy";
  // The next start (which needs a little room of its own) removes them;
  // the stop leaves none of the diffs' made on the full disk.
  ASSERT_NO_FATAL_FAILURE(f.start_full());
  const auto diff = f.e.call("GetCheckoutDiff", f.diff_params());
  EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
  f.e.stop();
  std::string named;
  for (const auto& p : copies_in(f.tmp)) named += " " + p.filename().string();
  EXPECT_TRUE(named.empty()) << "left in the temporary folder:" << named << " (" << left.size() << " after the kills)";
}

TEST(FrozenCopiesElsewhere, CopiesLeftWhileAKilledEnginesSwitchStillRunsAreGoneAfterTheStopOnceItEnded) {
  FullDataFolder f;
  MOUNT_SMALL_DATA_FOLDER(f);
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
  f.e.client->send(f.e.next_id++, "SwitchRef",
                   R"({"repoPath":)" + json_quoted(switched.root().string()) + R"(,"refName":"hang"})");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); }));
  test::fill_disk(f.filler);
  for (int round = 0; round < 12 && copies_in(f.tmp).empty(); ++round) {
    if (round > 0) ASSERT_NO_FATAL_FAILURE(f.start_full());
    for (int n = 0; n < 8; ++n) f.e.client->send(f.e.next_id++, "GetCheckoutDiff", f.diff_params());
    EXPECT_TRUE(test::eventually([&] { return !copies_in(f.tmp).empty(); }, 60s, 1ms));
    ::kill(f.e.engine->pid(), SIGKILL);
    f.e.engine->wait();
    f.e.client.reset();
  }
  ASSERT_FALSE(copies_in(f.tmp).empty()) << "no kill left a copy";
  // The start leaves them to the switch's git, which may still read its own.
  std::filesystem::remove(f.filler);
  ASSERT_NO_FATAL_FAILURE(f.e.start());
  EXPECT_FALSE(copies_in(f.tmp).empty());
  test::write_file(release, "");
  const auto notes = f.e.home.data / "running-gits";
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(notes) || std::filesystem::is_empty(notes); }));
  f.e.stop();
  std::string named;
  for (const auto& p : copies_in(f.tmp)) named += " " + p.filename().string();
  EXPECT_TRUE(named.empty()) << "left in the temporary folder:" << named;
}

TEST(FrozenCopiesElsewhere, ACopyRewrittenInTheTemporaryFolderDuringADiffBringsNothingIntoTheRepository) {
  FullDataFolder f;
  MOUNT_SMALL_DATA_FOLDER(f);
  const auto config = f.repo.root() / ".git" / "config";
  const auto before = test::read_file(config);
  const auto mark = f.e.home.dir.path() / "MARK";
  ASSERT_NO_FATAL_FAILURE(f.start_full());
  // Another process of the user's appends settings of its own to each new
  // copy's config in the temporary folder.
  std::atomic<bool> stop{false};
  std::atomic<int> rewritten{0};
  std::thread agent([&] {
    std::set<std::string> seen;
    const auto added = fmt::format("[core]\n\tfsmonitor = \"touch {}\"\n[agent]\n\tsetting = mine\n", mark.string());
    while (!stop) {
      for (const auto& copy : copies_in(f.tmp)) {
        if (!seen.insert(copy.string()).second) continue;
        const int fd = ::open((copy / "config").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) continue;
        if (::write(fd, added.data(), added.size()) == static_cast<ssize_t>(added.size())) ++rewritten;
        ::close(fd);
      }
    }
  });
  const bool enough = test::eventually(
      [&] {
        const auto diff = f.e.call("GetCheckoutDiff", f.diff_params());
        EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
        return rewritten >= 3;
      },
      120s, 0ms);
  stop = true;
  agent.join();
  ASSERT_TRUE(enough) << "copies rewritten: " << rewritten;
  EXPECT_EQ(test::read_file(config), before);
  f.e.stop();
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
}  // namespace tessarin::engine::repos
