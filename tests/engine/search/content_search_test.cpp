// Content search over a small tree: query syntax, limits, previews, binary
// and oversized files, links out of the tree, cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/search/content_search.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::search {
namespace {

using test::write_file;

// A folder on disk together with the path table that the search walks. A file has to be in both to
// be found, so tests can add table entries that disagree with the disk.
struct Tree {
  test::TempDir dir;
  std::string root;
  PathTable table;

  // The root is one level below the temp folder, which leaves room for files outside the tree, and
  // it is resolved so that no link is part of it.
  Tree() {
    std::filesystem::create_directories(dir / "t");
    root = std::filesystem::canonical(dir / "t").string();
  }
  void file(const std::string& rel, const std::string& text) {
    write_file(std::filesystem::path(root) / rel, text);
    table.add(rel, EntryKind::File);
  }
  // A failed search is recorded as a test failure and then reads as an empty result.
  ContentResult search(std::string_view q, ContentOptions o = {.clock = rt::system_clock()}) {
    auto r = search_content(root, table, q, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : ContentResult{};
  }
};

// Gives "path:line:column", with line and column counted from 1.
std::vector<std::string> where(const ContentResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.matches) out.push_back(m.path + ":" + std::to_string(m.line) + ":" + std::to_string(m.column));
  return out;
}

TEST(ContentSearch, QuerySyntaxTable) {
  Tree t;
  t.file("a.c", "int main(void) {\n  return foo(1);\n}\nFOO(2)\nfoo.bar\nfooXbar\n");
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // Columns count from the start of the raw line: in "  return foo(1);" two spaces and "return "
  // take 9 places, so foo is at 10.
  const std::vector<Case> cases = {
      {"foo", {"a.c:2:10", "a.c:4:1", "a.c:5:1", "a.c:6:1"}},  // lower case: any case
      {"FOO", {"a.c:4:1"}},                                     // an upper-case letter: exact case
      {"foo(", {"a.c:2:10", "a.c:4:1"}},                       // not a regex: literal text
      {"foo\\.bar", {"a.c:5:1"}},                               // a regex
      {"^f.*bar$", {"a.c:5:1", "a.c:6:1"}},                     // ^ and $ at line ends
      {"ret[a-z]+n", {"a.c:2:3"}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) {
    ContentOptions o{.clock = rt::system_clock()};
    // Leaves room for the four hits of "foo" in this one file.
    o.per_file = 10;
    EXPECT_EQ(where(t.search(c.query, o)), c.expected) << c.query;
  }
}

// Two hits on one line make one match with two ranges. Ranges count within the trimmed preview
// ("needle and " is 11 long, hence 11 to 17), while the column still counts the four dropped
// spaces, hence 5. The carriage return is dropped from the preview as well.
TEST(ContentSearch, PreviewDropsIndentAndMovesRanges) {
  Tree t;
  t.file("x.txt", "    needle and needle\r\n\tlast needle\n");
  auto r = t.search("needle");
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0].preview, "needle and needle");
  EXPECT_EQ(r.matches[0].ranges, (std::vector<std::array<std::uint32_t, 2>>{{0, 6}, {11, 17}}));
  EXPECT_EQ(r.matches[0].column, 5u);
  EXPECT_EQ(r.matches[1].preview, "last needle");
  EXPECT_EQ(r.matches[1].ranges, (std::vector<std::array<std::uint32_t, 2>>{{5, 11}}));
  EXPECT_EQ(r.matches[1].line, 2u);
}

TEST(ContentSearch, InvalidUtf8IsRepairedAndRangesFollow) {
  Tree t;
  t.file("bad.txt", std::string("a\xff\xfe needle\n"));
  auto r = t.search("needle");
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].preview, "a\xEF\xBF\xBD\xEF\xBF\xBD needle");
  // Offsets follow the repaired text: 1 byte for "a", 3 for each of two replacement characters and
  // 1 for the space put needle at 8.
  EXPECT_EQ(r.matches[0].ranges, (std::vector<std::array<std::uint32_t, 2>>{{8, 14}}));
}

TEST(ContentSearch, LineNumbersHoldFarIntoAFile) {
  // Lines of every length up to 40 bytes, so the newlines counted between
  // two matches run from none to many thousand, at every alignment.
  const std::vector<std::uint32_t> hits = {1, 2, 3, 19, 20, 300, 4093, 4096, 9000, 20000};
  std::string text;
  for (std::uint32_t line = 1; line <= 20000; ++line) {
    if (std::find(hits.begin(), hits.end(), line) != hits.end()) text += "needle";
    text += std::string(line * 7 % 41, 'x') + "\n";
  }
  Tree t;
  t.file("long.txt", text);
  ContentOptions o{.clock = rt::system_clock()};
  o.per_file = 100;
  std::vector<std::uint32_t> lines;
  for (const auto& m : t.search("needle", o).matches) lines.push_back(m.line);
  EXPECT_EQ(lines, hits);
}

// The preview is capped, but the window must contain the hit. The range points into the cut text,
// while the column still refers to the full line.
TEST(ContentSearch, VeryLongLineIsCutAroundItsMatch) {
  Tree t;
  t.file("min.js", std::string(100000, 'a') + "needle" + std::string(100000, 'b') + "\n");
  auto r = t.search("needle");
  ASSERT_EQ(r.matches.size(), 1u);
  const auto& m = r.matches[0];
  EXPECT_LE(m.preview.size(), 2048u);
  ASSERT_EQ(m.ranges.size(), 1u);
  EXPECT_EQ(m.preview.substr(m.ranges[0][0], 6), "needle");
  EXPECT_EQ(m.column, 100001u);
}

TEST(ContentSearch, LimitsPerFileAndInAllKeepIndexOrder) {
  Tree t;
  std::string many;
  for (int i = 0; i < 20; ++i) many += "hit\n";
  // Starting the names at 100 gives them equal length, so sorted order is also numeric order: f100
  // to f159.
  for (int f = 0; f < 60; ++f) t.file("f" + std::to_string(100 + f) + ".txt", many);
  t.table.sort_and_compact();

  ContentOptions o{.clock = rt::system_clock()};
  o.per_file = 10;
  auto r = t.search("hit", o);  // 100 in all, 10 per file: the first ten files
  ASSERT_EQ(r.matches.size(), 100u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.matches.front().path, "f100.txt");
  EXPECT_EQ(r.matches.back().path, "f109.txt");
  EXPECT_EQ(r.matches.back().line, 10u);

  // Both results come from the first file, so the overall limit keeps the earliest matches in
  // index order.
  o.limit = 2;
  auto two = t.search("hit", o);
  EXPECT_EQ(where(two), (std::vector<std::string>{"f100.txt:1:1", "f100.txt:2:1"}));

  Tree small;
  small.file("one.txt", "hit\nhit\n");
  auto all = small.search("hit");
  EXPECT_EQ(all.matches.size(), 2u);
  // truncated stays false when no limit cut anything off.
  EXPECT_FALSE(all.truncated);
}

TEST(ContentSearch, SkipsBinaryOversizedAndLinkedFiles) {
  Tree t;
  auto outside = t.dir / "outside";
  // The outside file contains the word too, so following any of the entries that lead there would
  // show up as an extra match.
  write_file(outside / "secret.txt", "needle outside\n");
  t.file("text.txt", "needle\n");
  // The explicit length 11 keeps the zero byte and what follows it.
  t.file("binary.bin", std::string("needle\0rest", 11));
  // 207 bytes with its newline, over the limit of 100 set below.
  t.file("big.txt", "needle" + std::string(200, 'x') + "\n");
  std::filesystem::create_symlink(outside / "secret.txt", std::filesystem::path(t.root) / "file-link");
  t.table.add("file-link", EntryKind::File);  // as if the link appeared after the scan
  std::filesystem::create_directory_symlink(outside, std::filesystem::path(t.root) / "dir-link");
  // Here the link is a folder in the middle of the path, so checking the last component alone
  // would miss it.
  t.table.add("dir-link/secret.txt", EntryKind::File);
  t.table.add("../outside/secret.txt", EntryKind::File);
  ContentOptions o{.clock = rt::system_clock()};
  o.max_file_bytes = 100;
  auto r = t.search("needle", o);
  EXPECT_EQ(where(r), (std::vector<std::string>{"text.txt:1:1"}));
}

TEST(ContentSearch, LinesWithoutTheLiteralsStillMatchAsRE2Does) {
  Tree t;
  // The Kelvin sign and the long s match 'k' and 's' ignoring case.
  t.file("u.txt",
         "\xE2\x84\xAA" "elvin scale\nkelvin\n\xC5\xBFpin_lock_irqsave(x)\nSPIN_LOCK_IRQRESTORE\nspin_lock_irq\n");
  t.file("v.txt", "xbar\nfoo\nno\nhex 0x1f and 0x2E\n");
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"kelvin", {"u.txt:1:1", "u.txt:2:1"}},
      {"spin_lock_irq(save|restore)", {"u.txt:3:1", "u.txt:4:1"}},
      {"foo|bar", {"v.txt:1:2", "v.txt:2:1"}},
      {"vin\\s+scale", {"u.txt:1:6"}},
      {"kelvin\\nspin", {}},  // a match across lines is no line's match
      {"0x[0-9a-f]+", {"v.txt:4:5"}},
  };
  for (const auto& c : cases) {
    ContentOptions o{.clock = rt::system_clock()};
    o.per_file = 10;
    EXPECT_EQ(where(t.search(c.query, o)), c.expected) << c.query;
  }
}

TEST(ContentSearch, CancelStopsEveryThread) {
  Tree t;
  for (int f = 0; f < 500; ++f) t.file("f" + std::to_string(f) + ".txt", "nothing\n");
  // Set before the search starts, so the outcome does not depend on timing. A cancelled search
  // also reports itself as truncated.
  std::atomic<bool> cancel{true};
  ContentOptions o{.clock = rt::system_clock()};
  o.cancel = &cancel;
  auto r = t.search("needle", o);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.matches.empty());
}

TEST(ContentSearch, SpentBudgetAnswersTruncated) {
  Tree t;
  for (int f = 0; f < 100; ++f) t.file("f" + std::to_string(f) + ".txt", "needle\n");
  ContentOptions o{.clock = rt::system_clock()};
  // With no time at all the search still succeeds and may return some matches, but not all 100.
  // Running out of time counts as truncated, not as cancelled.
  o.budget = std::chrono::milliseconds(0);
  auto r = t.search("needle", o);
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.cancelled);
  EXPECT_LT(r.matches.size(), 100u);
}

}  // namespace
}  // namespace tessarin::engine::search
