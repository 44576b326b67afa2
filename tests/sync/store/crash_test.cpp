// Crash safety of the durable outbox: a child commits chat changes through
// it and is killed (SIGKILL) right after an acknowledgement, at a random
// point; every acknowledged change must be there when the store is opened
// again, and the file must pass SQLite's integrity check. Many rounds on one
// file, so each child also starts from what the killed ones left.
#include <random>

#include <gtest/gtest.h>

#include "crdt/document.hpp"
#include "store_test_util.hpp"
#include "support/child_process.hpp"

namespace tessarin::sync {
namespace {

using testing::ok;
using testing::RawDb;

const crdt::ContainerId text_root = crdt::Document::root("body", crdt::ContainerType::text);

// Runs the child until it has acknowledged `kill_after` changes (then kills
// it at once) or ends by itself; returns the last acknowledged number, or -1.
long run_child(const std::filesystem::path& folder, std::uint64_t peer, long commits, long kill_after) {
  long last = -1;
  long acks = 0;
  test::run_child_until({test::built_program("docs_store_crash_child"), folder.string(), "chat", std::to_string(peer), std::to_string(commits)},
                        [&](std::string_view line) {
                          if (!line.starts_with("acked ")) return false;
                          last = std::stol(std::string(line.substr(6)));
                          return ++acks == kill_after;
                        });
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
  return doc.text(text_root).value_or("");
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
    auto store = DocsStore::open(dir.path(), {.clock = rt::system_clock()});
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
