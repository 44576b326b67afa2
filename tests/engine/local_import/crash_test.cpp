// The import killed part-way and run again: a child process runs it and is
// killed (SIGKILL) after a random number of its progress lines, round after
// round on the same data folder, and finally runs to its end. After every
// round the account's store passes SQLite's integrity check and holds at
// most one copy of each chat, whole, with each of its messages once; every
// journal file there is whole. At the end everything is in, once.
#include <chrono>
#include <random>
#include <thread>

#include "engine/local_import/marker.hpp"
#include "support.hpp"
#include "support/child_process.hpp"
#include "support/sqlite_integrity.hpp"

namespace tessarin::engine::local_import::testing {
namespace {

constexpr int chat_count = 24;

std::string expected_messages(const std::string& id, int count) {
  std::string out;
  for (int n = 0; n < count; ++n) out += (n ? " " : "") + id + "-m" + std::to_string(n);
  return out;
}

LocalSeed seed() {
  LocalSeed s;
  for (int n = 0; n < 3; ++n) s.spaces.push_back(space("sp-" + std::to_string(n), "/p/" + std::to_string(n)));
  for (int n = 0; n < chat_count; ++n)
    s.chats.push_back({.id = "chat-" + std::to_string(n), .title = "Chat " + std::to_string(n),
                       .messages = 1 + n % 4, .journal = n % 3 != 0, .resume = n % 5 == 0});
  for (int n = 0; n < 20; ++n) s.commands.push_back({"cmd-" + std::to_string(n), n});
  return s;
}

// What a round left: every chat in the account is the local one, once and
// whole; returns how many chats the account's registry holds.
std::size_t check_account(const std::filesystem::path& data, const LocalSeed& s) {
  EXPECT_EQ(test::integrity_check(data / "profiles" / "account" / "docs.sqlite3"), "ok");
  Account account(data);
  for (const auto& chat : s.chats) {
    SCOPED_TRACE(chat.id);
    const auto messages = stored_messages(*account.store, chat.id);
    // A row only with its document; a document only whole.
    if (account.chat(chat.id)) {
      EXPECT_EQ(messages, expected_messages(chat.id, chat.messages));
    }
    EXPECT_TRUE(messages == "-" || messages == expected_messages(chat.id, chat.messages)) << messages;
    const auto journal = journal::run_journal_path(data / "journals", chat.id);
    if (std::filesystem::exists(journal)) {
      EXPECT_EQ(test::read_file(journal), journal_text(chat.id));
    }
    if (account.chat(chat.id) && chat.journal) {
      EXPECT_TRUE(std::filesystem::exists(journal));
    }
  }
  return account.chat_count();
}

TEST(LocalImportCrash, KilledAtRandomPointsAndRunAgainItLeavesOneCopyOfEverything) {
  std::mt19937 rng(std::random_device{}());
  const unsigned seed_value = rng();
  SCOPED_TRACE("seed " + std::to_string(seed_value));
  rng.seed(seed_value);
  const auto s = seed();
  for (int folder = 0; folder < 3; ++folder) {
    SCOPED_TRACE("folder " + std::to_string(folder));
    TempDir dir;
    seed_local_profile(dir.path(), s);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // The lines are "start", one per chat left and "summary": some
      // rounds end by themselves.
      const int kill_after = std::uniform_int_distribution<int>(1, chat_count + 3)(rng);
      const auto jitter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
      int lines = 0;
      test::run_child_until({test::built_program("local_import_child"), dir.path().string()}, [&](std::string_view) {
        if (++lines < kill_after) return false;
        std::this_thread::sleep_for(jitter);
        return true;
      });
      check_account(dir.path(), s);
      if (HasFailure()) return;
    }
    bool finished = false;
    test::run_child_until({test::built_program("local_import_child"), dir.path().string()}, [&](std::string_view line) {
      finished = finished || line == "done";
      return false;
    });
    ASSERT_TRUE(finished);
    EXPECT_EQ(check_account(dir.path(), s), static_cast<std::size_t>(chat_count));
    Account account(dir.path());
    EXPECT_EQ(account.store->processed_commands()->size(), 20u);
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(account.space("sp-" + std::to_string(n)));
    std::lock_guard lock(marker_lock());
    EXPECT_EQ(read_marker(dir.path()).imports.size(), 1u);
  }
}

}  // namespace
}  // namespace tessarin::engine::local_import::testing
