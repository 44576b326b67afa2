// The ranking of file-name searches on a small table of paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/search/name_search.hpp"

namespace tessarin::engine::search {
namespace {

// Runs name searches over a path table built in memory, so no file has to exist on disk. fixture()
// adds 13 files, 7 folders and one link in no special order, then calls sort_and_compact() before
// a search sees the table. The tests compare complete answers in order, since the order of the
// hits is what they are about. A path added here can therefore change the expected lists of
// several tests at once.
PathTable fixture() {
  PathTable t;
  for (const char* f : {"src/main.rs", "src/main_test.rs", "src/domain.rs", "docs/main/index.md", "a/makefile",
                        "b/Makefile", "lib/components/Button.tsx", "src/components/button_group.tsx",
                        "app/src/comp.ts", "README.md", "thread.rs", "area/notes.txt", "deep/er/still/x.rs"})
    t.add(f, EntryKind::File);
  for (const char* d : {"src", "src/components", "lib/components", "docs/main", "area", "app/src", "app"})
    t.add(d, EntryKind::Directory);
  t.add("link-to-main", EntryKind::Symlink);
  t.sort_and_compact();
  return t;
}

std::vector<std::string> paths(const std::vector<NameHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path);
  return out;
}

// The name is printed when a row fails, because the whole table runs inside one test. The expected
// list must be complete: one hit more or less fails the row just as a wrong order does.
struct RankCase {
  const char* name;
  const char* query;
  FileMatchKind kind;
  std::vector<std::string> expected;  // the whole answer, best first
};

// Case weighs more than length among matches of the same sort: "btn" puts the 31 characters of
// src/components/button_group.tsx before the 25 of lib/components/Button.tsx, and "Btn" turns the
// two around. For an empty query depth comes first and length second, so app/src/comp.ts with 15
// characters and two slashes follows src/main_test.rs with 16 and one. The link passes the
// files-only filter too.
TEST(NameSearch, RanksByTierThenMatchThenLength) {
  PathTable t = fixture();
  const std::vector<RankCase> cases = {
      // exact name, then prefix, then inside the name, then only the path
      {"exact, inside, letters in order", "main.rs", FileMatchKind::FilesOnly,
       {"src/main.rs", "src/domain.rs", "src/main_test.rs"}},
      {"prefix, inside, path", "main", FileMatchKind::FilesOnly,
       {"src/main.rs", "src/main_test.rs", "link-to-main", "src/domain.rs", "docs/main/index.md"}},
      // a term with "/" matches from the start of a path segment
      {"path segments", "src/comp", FileMatchKind::FilesOnly, {"app/src/comp.ts", "src/components/button_group.tsx"}},
      // case: letters match either way, the query's own case ranks first
      {"case upper", "Makefile", FileMatchKind::Any, {"b/Makefile", "a/makefile"}},
      {"case lower", "makefile", FileMatchKind::Any, {"a/makefile", "b/Makefile"}},
      {"case of readme", "readme", FileMatchKind::Any, {"README.md"}},
      // letters in order; the query's case decides between equal matches
      {"fuzzy", "btn", FileMatchKind::FilesOnly, {"src/components/button_group.tsx", "lib/components/Button.tsx"}},
      {"fuzzy, case", "Btn", FileMatchKind::FilesOnly, {"lib/components/Button.tsx", "src/components/button_group.tsx"}},
      // every term must match
      {"two terms", "comp button", FileMatchKind::FilesOnly,
       {"src/components/button_group.tsx", "lib/components/Button.tsx"}},
      {"no match", "zzz", FileMatchKind::Any, {}},
      {"folders only", "comp", FileMatchKind::Directories, {"lib/components", "src/components"}},
      {"empty query lists files shallowest first", "", FileMatchKind::Any,
       {"README.md", "thread.rs", "link-to-main", "a/makefile", "b/Makefile", "src/main.rs", "src/domain.rs",
        "area/notes.txt", "src/main_test.rs", "app/src/comp.ts", "docs/main/index.md", "lib/components/Button.tsx",
        "src/components/button_group.tsx", "deep/er/still/x.rs"}},
      {"empty query, folders", "  ", FileMatchKind::Directories, {}},
  };
  for (const auto& c : cases) {
    // The fixture has 21 rows, so a limit of 50 cuts nothing off and the lists show the full
    // ranking.
    EXPECT_EQ(paths(search_names(t, c.query, c.kind, 50)), c.expected) << c.name;
  }
}

TEST(NameSearch, AnyMixesFilesAndFoldersAndMarksKinds) {
  PathTable t = fixture();
  auto hits = search_names(t, "components", FileMatchKind::Any, 10);
  // An assertion that stops the test, as hits[0] and hits[1] are read next. Files below the two
  // folders may match through their path, so more than two hits are fine.
  ASSERT_GE(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "lib/components");
  EXPECT_EQ(hits[0].kind, EntryKind::Directory);
  EXPECT_EQ(hits[1].path, "src/components");
  auto link = search_names(t, "link-to-main", FileMatchKind::Any, 10);
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0].kind, EntryKind::Symlink);
}

TEST(NameSearch, LimitKeepsTheBest) {
  PathTable t = fixture();
  EXPECT_TRUE(search_names(t, "main", FileMatchKind::Any, 0).empty());
  // These are the first two of the five hits that "main" gives in the ranking table, so the limit
  // cuts after ranking and not before.
  EXPECT_EQ(paths(search_names(t, "main", FileMatchKind::FilesOnly, 2)),
            (std::vector<std::string>{"src/main.rs", "src/main_test.rs"}));
}

TEST(NameSearch, RemovedRowsAreNotFound) {
  PathTable t = fixture();
  // The six rows are the folders src and src/components, the three files directly in src, and
  // button_group.tsx. The folder app/src is no part of that tree. No sort_and_compact() follows,
  // so the search below has to cope with a table from which rows were just removed.
  EXPECT_EQ(t.remove_tree("src"), 6u);
  EXPECT_EQ(paths(search_names(t, "main", FileMatchKind::Any, 10)),
            (std::vector<std::string>{"docs/main", "link-to-main", "docs/main/index.md"}));
}

// The needle's path sorts behind all the pkg folders and so ends up in the last row, where a split
// of the rows that loses its remainder would miss it. No other path has an "n" in it, so exactly
// one hit is possible, even with letters matched in order.
TEST(NameSearch, ManyRowsScoredOnThreadsGiveTheSameAnswer) {
  PathTable t;
  for (int i = 0; i < 40000; ++i) t.add("pkg" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".c", EntryKind::File);
  t.add("zz/needle_main.c", EntryKind::File);
  t.sort_and_compact();
  auto hits = search_names(t, "needle", FileMatchKind::Any, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "zz/needle_main.c");
  auto files = search_names(t, "file1234", FileMatchKind::Any, 3);
  ASSERT_EQ(files.size(), 3u);
  // 1234 = 12 * 97 + 70, hence pkg70. Eleven file names start with file1234, this one and
  // file12340 to file12349, and this one has the shortest path.
  EXPECT_EQ(files[0].path, "pkg70/file1234.c");
}

}  // namespace
}  // namespace tessarin::engine::search
