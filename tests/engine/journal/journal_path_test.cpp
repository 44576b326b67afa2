// Journal file names: one per chat id, and journals under the names of
// before still found.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "engine/journal/journal_path.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::journal {
namespace {

TEST(JournalPath, NamesEscapeEveryOtherByte) {
  const std::filesystem::path dir = "/data/journals";
  const struct {
    std::string_view chat_id, name, legacy;
  } cases[] = {
      {"0f8e-AB12", "0f8e-AB12.jsonl", "0f8e-AB12.jsonl"},
      {"a.b", "a_2eb.jsonl", "a_b.jsonl"},
      {"a:b", "a_3ab.jsonl", "a_b.jsonl"},
      {"a_b", "a_5fb.jsonl", "a_b.jsonl"},
      {"../x", "_2e_2e_2fx.jsonl", "___x.jsonl"},
      {"é", "_c3_a9.jsonl", "_.jsonl"},
      {"a\xff" "b", "a_ffb.jsonl", "a_b.jsonl"},
      {"", ".jsonl", ".jsonl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_journal_path(dir, c.chat_id), dir / c.name) << c.chat_id;
    EXPECT_EQ(legacy_journal_path(dir, c.chat_id), dir / c.legacy) << c.chat_id;
  }
}

TEST(JournalPath, DistinctIdsNeverShareAFile) {
  std::set<std::filesystem::path> names;
  const std::string_view ids[] = {"a.b", "a:b", "a_b", "a_2eb", "a/b", "a b", "a\\b", "ab", "a-b", "aé", "a_c3_a9"};
  for (auto id : ids) {
    auto path = run_journal_path("/j", id);
    EXPECT_TRUE(names.insert(path).second) << id;
    EXPECT_EQ(path.parent_path(), "/j") << id;
  }
}

TEST(JournalPath, ResolvesToTheJournalTheChatHas) {
  test::TempDir dir;
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "\n"; };
  // Neither exists: the escaped name.
  EXPECT_EQ(resolve_journal_path(dir.path(), "a.b"), dir / "a_2eb.jsonl");
  // Only the old name: kept.
  touch(dir / "a_b.jsonl");
  EXPECT_EQ(resolve_journal_path(dir.path(), "a.b"), dir / "a_b.jsonl");
  EXPECT_EQ(resolve_journal_path(dir.path(), "a:b"), dir / "a_b.jsonl");
  // The escaped name wins once it exists.
  touch(dir / "a_2eb.jsonl");
  EXPECT_EQ(resolve_journal_path(dir.path(), "a.b"), dir / "a_2eb.jsonl");
  EXPECT_EQ(resolve_journal_path(dir.path(), "a:b"), dir / "a_b.jsonl");
  // Plain ids have one name.
  EXPECT_EQ(resolve_journal_path(dir.path(), "ab-1"), dir / "ab-1.jsonl");
}

TEST(JournalPath, MarkersShareTheJournalsStem) {
  EXPECT_EQ(journal_marker_path("/j/a_2eb.jsonl", ".stopped"), "/j/a_2eb.stopped");
  EXPECT_EQ(journals_dir("/data"), "/data/journals");
}

}  // namespace
}  // namespace tessarin::engine::journal
