// Crash safety of the durable outbox: a child commits chat changes through
// it and is killed (SIGKILL) right after an acknowledgement, at a random
// point; every acknowledged change must be there when the store is opened
// again, and the file must pass SQLite's integrity check. Many rounds on one
// file, so each child also starts from what the killed ones left.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "base/env/environment.hpp"
#include "crdt/document.hpp"
#include "store_test_util.hpp"

extern char** environ;

namespace tessarin::sync {
namespace {

using testing::ok;
using testing::RawDb;

const crdt::ContainerId kText = crdt::Document::root("body", crdt::ContainerType::text);

std::string child_path() {
  return env::Environment::from_process().raw("TESSARIN_TEST_BIN_DIR").value_or(".") + "/docs_store_crash_child";
}

// Runs the child until it has acknowledged `kill_after` changes (then kills
// it at once) or ends by itself; returns the last acknowledged number, or -1.
long run_child(const std::filesystem::path& folder, std::uint64_t peer, long commits, long kill_after) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string exe = child_path();
  const std::string folder_arg = folder.string();
  const std::string peer_arg = std::to_string(peer);
  const std::string commits_arg = std::to_string(commits);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(folder_arg.c_str()),
                  const_cast<char*>("chat"), const_cast<char*>(peer_arg.c_str()),
                  const_cast<char*>(commits_arg.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << exe;
    return -2;
  }
  long last = -1;
  long acks = 0;
  std::string pending;
  char buf[4096];
  bool killed = false;
  while (!killed) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("acked ", 0) == 0) {
        last = std::stol(line.substr(6));
        if (++acks == kill_after) {
          kill(pid, SIGKILL);
          killed = true;
          break;
        }
      }
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed, status " << status;
  }
  return last;
}

// The chat as the store holds it: the snapshot, then the outbox in order.
std::string stored_text(DocsStore& store) {
  crdt::Document doc(1);
  if (auto snapshot = ok(store.load_snapshot("chat"))) {
    EXPECT_TRUE(doc.import(*snapshot));
  }
  for (const auto& batch : ok(store.load_outbox("chat"))) EXPECT_TRUE(doc.import(batch.bytes));
  EXPECT_TRUE(doc.pending().empty());
  return doc.text(kText).value_or("");
}

TEST(DocsStoreCrash, AcknowledgedChangesSurviveAKillAtAnyPoint) {
  test::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  const unsigned seed = rng();
  SCOPED_TRACE("seed " + std::to_string(seed));
  rng.seed(seed);
  long acknowledged = -1;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const long kill_after = std::uniform_int_distribution<long>(1, 120)(rng);
    const long last = run_child(dir.path(), 1000 + round, 150, kill_after);
    ASSERT_GE(last, acknowledged);
    acknowledged = last;
    {
      RawDb raw(dir / "docs.sqlite3");
      ASSERT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    }
    auto store = DocsStore::open(dir.path());
    ASSERT_TRUE(store) << store.error().text();
    // "0;1;2;...;M;" with nothing missing up to the last acknowledged one.
    const std::string text = stored_text(**store);
    std::string expected;
    for (long n = 0; n <= acknowledged; ++n) expected += std::to_string(n) + ";";
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    long n = acknowledged + 1;
    for (std::size_t pos = expected.size(); pos < text.size(); ++n) {
      const std::string more = std::to_string(n) + ";";
      ASSERT_EQ(text.substr(pos, more.size()), more) << "after the acknowledged ones";
      pos += more.size();
    }
  }
}

}  // namespace
}  // namespace tessarin::sync
