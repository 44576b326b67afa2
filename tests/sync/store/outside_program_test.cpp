// The docs store while another program opens its file, reads it or holds
// it, and closes it again (the sqlite3 shell, a backup, an SQLite browser):
// the store keeps its write-ahead log, and what it commits afterwards is
// what the next program reads. A descriptor of the file that the process
// closed outside SQLite would have dropped SQLite's locks, and the other
// program's close would then have checkpointed and deleted the log the
// store goes on writing.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_test_util.hpp"
#include "support/child_process.hpp"

namespace tessarin::sync {
namespace {

using testing::bytes_of;
using testing::ok;
using testing::open_store;

// The first column of every row the statements give, in another process.
std::vector<std::string> peer_rows(const std::filesystem::path& file, const std::vector<std::string>& statements) {
  std::vector<std::string> args{test::built_program("store_peer"), file.string()};
  args.insert(args.end(), statements.begin(), statements.end());
  std::vector<std::string> rows;
  test::run_child_until(args, [&](std::string_view line) {
    if (line.starts_with("row ")) rows.emplace_back(line.substr(4));
    return false;
  });
  return rows;
}

// The files this process still writes although they are no longer there.
std::vector<std::string> deleted_open_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code read_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), read_ec).string();
    if (!read_ec && target.ends_with(" (deleted)")) out.push_back(target);
  }
  return out;
}

struct OutsideUse {
  const char* name;
  std::vector<std::string> statements;
};

void PrintTo(const OutsideUse& use, std::ostream* out) { *out << use.name; }

class OutsideProgram : public ::testing::TestWithParam<OutsideUse> {};

TEST_P(OutsideProgram, OpeningAndClosingTheFileLeavesTheStoreItsLogAndItsCommitsReadable) {
  test::TempDir dir;
  const auto file = dir / "docs.sqlite3";
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  ok(store->save_snapshot("before", bytes_of("b")));
  // A read on a connection of its own, as a chat's load makes one.
  EXPECT_TRUE(ok(store->read_document_apart("before")).snapshot);

  peer_rows(file, GetParam().statements);
  EXPECT_EQ(deleted_open_files(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(dir / "docs.sqlite3-wal"));

  EXPECT_TRUE(ok(store->read_document_apart("before")).snapshot);
  ok(store->save_snapshot("after", bytes_of("a")));
  ok(store->add_outbox_batch("after", "batch-after", bytes_of("x")));
  EXPECT_EQ(peer_rows(file, {"SELECT doc_id FROM snapshots ORDER BY doc_id"}),
            (std::vector<std::string>{"after", "before"}));
  EXPECT_EQ(peer_rows(file, {"SELECT batch_id FROM chat_outbox"}), std::vector<std::string>{"batch-after"});
  EXPECT_EQ(deleted_open_files(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Uses, OutsideProgram,
    ::testing::Values(OutsideUse{"ReadsTheTables", {"SELECT name FROM sqlite_master WHERE type='table'"}},
                      OutsideUse{"HoldsItHalfASecond", {"BEGIN IMMEDIATE", "sleep 500", "ROLLBACK"}},
                      OutsideUse{"ReadsThenHolds",
                                 {"SELECT name FROM sqlite_master WHERE type='table'", "BEGIN IMMEDIATE",
                                  "sleep 500", "ROLLBACK"}}),
    [](const auto& use) { return std::string(use.param.name); });

}  // namespace
}  // namespace tessarin::sync
