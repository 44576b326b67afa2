// The board's disk cache against real SQLite: the schema and its version,
// reads and writes, the newer-list rule, the pruning, and a folder standing
// where the file should be.
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/source_control/change_request_store.hpp"
#include "support/sqlite_integrity.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::source_control {
namespace {

using namespace std::chrono_literals;

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t day_ms = 86'400'000;

// Runs SQL on its own connection; the first column of the first row.
std::string sql(const std::filesystem::path& file, const std::string& text) {
  // Gives an empty string if the file cannot be opened, the SQL does not compile, there is no row
  // or the value is NULL. A broken query therefore never passes for a count of "0". Only the first
  // statement in `text` is run.
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // Must follow the copy into `out`, because the column text belongs to the statement. It must
    // also precede the close, which SQLite refuses while a statement is open. Finalizing a null
    // statement does nothing.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The members are built in this order and depend on it: the path needs the folder, and the store
// needs both the path and the clock.
struct Store : ::testing::Test {
  test::TempDir dir;
  // The clock starts a hundred days in, so times such as 31 days ago stay positive.
  rt::SimClock clock{{}, 100 * day_ms};
  // The fixture does not create the data folder, so the store has to do so on first use.
  std::filesystem::path file = dir / "data" / "pull-requests.sqlite3";
  ChangeRequestStore store{file, clock};

  ChangeRequestPageWrite page(std::string filter, std::int64_t fetched_at, std::vector<std::string> urls) {
    ChangeRequestPageWrite w{.account = "octo", .repository = "o/r", .filter = std::move(filter),
                             .fetched_at = fetched_at, .next_cursor = "c1", .total_count = 7, .items = {}};
    // Each item pairs its url with JSON text that repeats the fetch time as "at". That lets a test
    // tell which write a stored row came from.
    for (auto& url : urls) w.items.emplace_back(url, "{\"url\":\"" + url + "\",\"at\":" + std::to_string(fetched_at) + "}");
    return w;
  }
  std::vector<std::string> items(const std::string& filter) {
    auto got = store.read("octo", "o/r", filter);
    // The marker keeps a list that is not stored apart from one that is stored and empty.
    return got ? got->items : std::vector<std::string>{"<none>"};
  }
  std::int64_t now() const { return clock.wall_ms(); }
};

TEST_F(Store, AFirstReadCreatesAPrivateVersionThreeFile) {
  // Nothing is found, yet the read sets up the file and its tables, which the checks below rely
  // on.
  EXPECT_FALSE(store.read("octo", "o/r", "authored"));
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sql(file, "PRAGMA user_version"), "3");
  // WAL mode is recorded in the file, so this separate connection sees what the store chose.
  EXPECT_EQ(sql(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql(file, "SELECT count(*) FROM sqlite_master WHERE name IN ('pull_requests','queries','query_results',"
                      "'query_results_by_pull_request')"),
            "4");
}

TEST_F(Store, AnotherVersionIsThrownAway) {
  // One version below the current 3 and one above it: neither is converted, both are emptied and
  // built anew.
  for (int version : {2, 4}) {
    test::TempDir other;
    auto path = other / "pull-requests.sqlite3";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The junk `queries` table has the name of a real one but the wrong columns. If it survived,
    // the write at the end of the loop would fail.
    sqlite3_exec(db,
                 ("CREATE TABLE change_request_pages (x); CREATE TABLE queries (junk); PRAGMA user_version = " +
                  std::to_string(version) + ";")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ChangeRequestStore reopened(path, clock);
    EXPECT_FALSE(reopened.read("octo", "o/r", "authored"));
    EXPECT_EQ(sql(path, "PRAGMA user_version"), "3");
    EXPECT_EQ(sql(path, "SELECT count(*) FROM sqlite_master WHERE name = 'change_request_pages'"), "0");
    EXPECT_TRUE(reopened.write(page("authored", now(), {"u1"})));
  }
}

TEST_F(Store, APageIsReadBackInOrderWithItsCursorAndCount) {
  // The url u2 comes twice, so the list has three positions but only two rows in pull_requests.
  ASSERT_TRUE(store.write(page("authored", now(), {"u2", "u1", "u2"})));
  auto got = store.read("octo", "o/r", "authored");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->items.size(), 3u);
  EXPECT_NE(got->items[0].find("u2"), std::string::npos);
  EXPECT_NE(got->items[1].find("u1"), std::string::npos);
  EXPECT_EQ(got->items[0], got->items[2]);  // one row, two positions
  EXPECT_EQ(got->fetched_at, now());
  EXPECT_EQ(got->next_cursor, "c1");
  EXPECT_EQ(got->total_count, 7);
  EXPECT_EQ(sql(file, "SELECT count(*) FROM pull_requests"), "2");
  // Keys are exact: another account, repository or filter sees nothing.
  EXPECT_FALSE(store.read("Octo", "o/r", "authored"));
  EXPECT_FALSE(store.read("octo", "O/r", "authored"));
  EXPECT_FALSE(store.read("octo", "o/r", "authored:any"));

  // An empty page replaces the list and reads as empty, not absent.
  auto empty = page("authored", now() + 1, {});
  empty.next_cursor.reset();
  empty.total_count.reset();
  ASSERT_TRUE(store.write(empty));
  got = store.read("octo", "o/r", "authored");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->items.empty());
  EXPECT_FALSE(got->next_cursor);
  EXPECT_FALSE(got->total_count);
  // With the list emptied, no list names u1 or u2 any more, and their rows go in the same write.
  EXPECT_EQ(sql(file, "SELECT count(*) FROM pull_requests"), "0");
}

TEST_F(Store, AnOlderPageLeavesTheNewerListButRefreshesItsOlderItems) {
  ASSERT_TRUE(store.write(page("all", now(), {"u1", "u2"})));
  ASSERT_TRUE(store.write(page("closed", now() - 100, {"u3"})));
  // This page is older than the stored "all" list but newer than u3's row, which dates from now -
  // 100. The different cursor would show up below if the page replaced the list. The write still
  // reports success.
  auto older = page("all", now() - 10, {"u3"});
  older.next_cursor = "other";
  ASSERT_TRUE(store.write(older));
  auto got = store.read("octo", "o/r", "all");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->items.size(), 2u);
  EXPECT_EQ(got->next_cursor, "c1");
  EXPECT_EQ(got->fetched_at, now());
  // u3's row was older than this page, so the page replaced it.
  EXPECT_NE(items("closed").front().find(std::to_string(now() - 10)), std::string::npos);
  // A page older than an item's row leaves the row.
  ASSERT_TRUE(store.write(page("closed:any", now() - 50, {"u1"})));
  // u1 was stored at `now()` and the last page is 50 ms older, so the row keeps its newer text
  // even though another list now names it too.
  EXPECT_NE(items("all").front().find(std::to_string(now())), std::string::npos);
}

TEST_F(Store, SharedItemsLiveAsLongAsOneListNamesThem) {
  ASSERT_TRUE(store.write(page("all", now(), {"shared", "a"})));
  ASSERT_TRUE(store.write(page("authored", now(), {"shared"})));
  // The "all" list drops both of its items. "shared" stays because "authored" still names it,
  // while "a" has no list left.
  ASSERT_TRUE(store.write(page("all", now() + 1, {"b"})));
  EXPECT_EQ(sql(file, "SELECT count(*) FROM pull_requests WHERE url = 'shared'"), "1");
  EXPECT_EQ(sql(file, "SELECT count(*) FROM pull_requests WHERE url = 'a'"), "0");
  // This replaces the last list that named "shared", so its row goes now.
  ASSERT_TRUE(store.write(page("authored", now() + 2, {"b"})));
  EXPECT_EQ(sql(file, "SELECT count(*) FROM pull_requests WHERE url = 'shared'"), "0");
}

TEST_F(Store, PruningKeepsTwoHundredListsOfTheLastThirtyDays) {
  // The write succeeds although the list is already past the limit of thirty days; it is gone by
  // the time it is read below. The next list, at 29 days, is within the limit.
  ASSERT_TRUE(store.write(page("old", now() - 31 * day_ms, {"old-item"})));
  ASSERT_TRUE(store.write(page("recent", now() - 29 * day_ms, {"r"})));
  EXPECT_EQ(items("old"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(items("recent").size(), 1u);
  EXPECT_EQ(sql(file, "SELECT count(*) FROM pull_requests WHERE url = 'old-item'"), "0");

  // With "recent" these make 201 lists, one too many. The list with the oldest fetch time is
  // dropped, which is "recent" at 29 days. Each new list is fetched 1 ms after the one before, so
  // the next to go is known.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.write(page("list-" + std::to_string(i), now() + i, {"i" + std::to_string(i)})));
  EXPECT_EQ(sql(file, "SELECT count(*) FROM queries"), "200");
  EXPECT_EQ(items("recent"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(items("list-0").size(), 1u);
  // Again 201 lists, and now list-0 is the oldest. Its only item, i0, goes with it.
  ASSERT_TRUE(store.write(page("list-200", now() + 200, {"i200"})));
  EXPECT_EQ(items("list-0"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(sql(file, "SELECT count(*) FROM pull_requests WHERE url = 'i0'"), "0");
  EXPECT_EQ(sql(file, "SELECT count(*) FROM queries"), "200");
  EXPECT_EQ(test::integrity_check(file), "ok");
}

TEST_F(Store, AFolderAtThePathFailsEveryCallAndIsTriedAgain) {
  // Makes a folder where the database file belongs, so SQLite cannot open it.
  std::filesystem::create_directories(file);
  EXPECT_FALSE(store.read("octo", "o/r", "authored"));
  EXPECT_FALSE(store.write(page("authored", now(), {"u"})));
  // This removes only an empty folder, so the failed calls must have left nothing inside.
  std::filesystem::remove(file);
  // The same store object works again: a failed open is not remembered, and the next call tries
  // afresh.
  EXPECT_TRUE(store.write(page("authored", now(), {"u"})));
  EXPECT_EQ(items("authored").size(), 1u);
}

TEST(FilterKey, NamesTheFilterAndTheState) {
  using F = api::ChangeRequestFilter;
  using S = api::ChangeRequestStateFilter;
  // Open is the plain form and adds no suffix, Closed adds ":closed" and All adds ":any". So "all"
  // means every author's open pull requests, not every state.
  EXPECT_EQ(filter_key(F::Authored, S::Open), "authored");
  EXPECT_EQ(filter_key(F::All, S::Closed), "all:closed");
  EXPECT_EQ(filter_key(F::Reviewing, S::All), "reviewing:any");
  EXPECT_TRUE(state_matches(S::Open, api::PullRequestState::Open));
  EXPECT_FALSE(state_matches(S::Open, api::PullRequestState::Merged));
  // Merged counts as closed here, in line with the closed search, which accepts merged nodes.
  EXPECT_TRUE(state_matches(S::Closed, api::PullRequestState::Merged));
  EXPECT_FALSE(state_matches(S::Closed, api::PullRequestState::Open));
  EXPECT_TRUE(state_matches(S::All, api::PullRequestState::Closed));
}

}  // namespace
}  // namespace tessarin::engine::source_control
