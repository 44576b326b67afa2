// The finder's index on disk: git's ignore rules (checked against git
// itself), links, and changes reported by the file watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/search/finder.hpp"
#include "engine/search/name_search.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::search {
namespace {

using test::git_ok;
using test::write_file;

// Builds small trees in a temporary folder, opens a finder on them and compares its index with
// what should be visible. A test lays out its files first, since the scan starts from what is on
// disk, then reads the index back through indexed() as sets of relative paths, one entry kind at a
// time. The expected sets are written out by hand, except in the first test, which asks git. Roots
// go in as canonical paths, so the folder must exist before real_path() is called, as canonical()
// throws on a missing one.
std::string real_path(const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); }

// Gives back null when open() refuses the folder, so callers assert on the pointer before they use
// it. A scan that outlasts the 60 seconds fails the test but still hands over the finder, and the
// checks after it then run on whatever was indexed so far.
std::unique_ptr<Finder> scanned(const std::string& root) {
  auto f = Finder::open(root, std::nullopt);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  if (!f) return nullptr;
  EXPECT_TRUE((*f)->wait_scanned(rt::system_clock(), std::chrono::seconds(60)));
  return std::move(*f);
}

// Rows of removed entries can still sit in the table, so the live flag is checked as well as the
// kind. The paths are copied into strings inside the callback, and nothing that points into the
// table leaves read().
std::set<std::string> indexed(const Finder& f, EntryKind kind) {
  return f.read([&](const PathTable& t) {
    std::set<std::string> out;
    for (const auto& r : t.rows())
      if (r.live && r.kind == kind) out.insert(std::string(t.path(r)));
    return out;
  });
}

TEST(Finder, IgnoreRulesAgreeWithGitCheckIgnore) {
  test::TempDir dir;
  auto root = dir / "repo";
  std::filesystem::create_directories(root);
  git_ok(root, {"init", "-q"});
  write_file(root / ".gitignore",
             "*.log\n!keep.log\nbuild/\n/rootonly.txt\ndocs/**/*.tmp\nspace\\ name.txt\n*.o\n!src/vendor.o\n");
  write_file(root / "nested/.gitignore", "secret*\n!secret-ok\n");
  // A pattern without a slash matches at any depth, so this one line covers both excluded.txt and
  // sub/excluded.txt.
  write_file(root / ".git/info/exclude", "excluded.txt\n");
  std::vector<std::string> files = {
      "a.log", "keep.log", "sub/keep.log", "sub/b.log", "build/out.bin", "sub/build/out.bin", "buildx/file.txt",
      "rootonly.txt", "sub/rootonly.txt", "docs/x/y/z.tmp", "docs/z.tmp", "space name.txt", "main.o",
      "src/vendor.o", "src/other.o", "nested/secret.txt", "nested/secret-ok", "nested/deeper/secret2",
      "excluded.txt", "sub/excluded.txt", ".hidden/file", "src/main.rs", ".gitignore", "nested/.gitignore"};
  for (const auto& f : files) write_file(root / f, "x\n");

  auto finder = scanned(real_path(root));
  ASSERT_TRUE(finder);
  auto seen = indexed(*finder, EntryKind::File);

  std::vector<std::string> args = {"check-ignore", "--"};
  args.insert(args.end(), files.begin(), files.end());
  auto r = test::run_git_sync(root, args);
  // check-ignore exits with 0 when some path is ignored and with 1 when none is. Other codes mean
  // that git itself failed, and its output would be no answer to compare with.
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
  std::set<std::string> ignored;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) ignored.insert(line);
  // With an empty set the comparison below would ask no more than that the finder lists
  // everything.
  ASSERT_FALSE(ignored.empty());
  for (const auto& f : files) EXPECT_EQ(seen.count(f) == 1, ignored.count(f) == 0) << f;
  // The loop has settled the listed files one by one. Equal sizes add that the index holds no
  // further file, such as one from inside .git.
  EXPECT_EQ(seen.size(), files.size() - ignored.size());
}

TEST(Finder, NestedRepositoryUsesItsOwnRules) {
  test::TempDir dir;
  auto root = dir / "outer";
  std::filesystem::create_directories(root / "inner");
  git_ok(root, {"init", "-q"});
  git_ok(root / "inner", {"init", "-q"});
  write_file(root / ".gitignore", "*.gen\n");
  write_file(root / "inner/.gitignore", "*.tmp\n");
  for (const char* f : {"a.gen", "a.tmp", "inner/b.tmp", "inner/b.txt"}) write_file(root / f, "x");
  auto finder = scanned(real_path(root));
  ASSERT_TRUE(finder);
  auto seen = indexed(*finder, EntryKind::File);
  EXPECT_EQ(seen, (std::set<std::string>{".gitignore", "a.tmp", "inner/.gitignore", "inner/b.txt"}));
}

// No ignore file exists in this tree, so what is missing from the sets is left out by the finder
// itself: .GIT in spite of its capitals, and the .tessarin-save file. A link has a kind of its own
// whatever it points to, which is why file-link is not among the files and nothing below out-link
// turns up.
TEST(Finder, LinksAreEntriesNeverEnteredAndGitFoldersNeverShown) {
  test::TempDir dir;
  auto root = dir / "tree";
  auto outside = dir / "outside";
  write_file(outside / "secret.txt", "x");
  write_file(root / "real/file.txt", "x");
  write_file(root / ".GIT/config", "x");
  write_file(root / ".tessarin-save-1234.tmp", "x");
  std::filesystem::create_directory_symlink(outside, root / "out-link");
  std::filesystem::create_symlink(root / "real/file.txt", root / "file-link");
  auto finder = scanned(real_path(root));
  ASSERT_TRUE(finder);
  EXPECT_EQ(indexed(*finder, EntryKind::File), (std::set<std::string>{"real/file.txt"}));
  EXPECT_EQ(indexed(*finder, EntryKind::Symlink), (std::set<std::string>{"file-link", "out-link"}));
  EXPECT_EQ(indexed(*finder, EntryKind::Directory), (std::set<std::string>{"real"}));
}

TEST(Finder, RefusesRootHomeAndMissingFolders) {
  test::TempDir dir;
  auto r1 = Finder::open("/", std::nullopt);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().message().find("too large to search"), std::string::npos);
  auto home = real_path(dir.path());
  // The same path serves as folder and as home here. The home folder is refused because the second
  // argument names it.
  EXPECT_FALSE(Finder::open(home, home));
  auto r3 = Finder::open(home + "/missing", std::nullopt);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "Invalid path " + home + "/missing");
}

TEST(Finder, ChangesShowWithoutARescan) {
  test::TempDir dir;
  auto root = dir / "repo";
  std::filesystem::create_directories(root);
  git_ok(root, {"init", "-q"});
  write_file(root / ".gitignore", "*.log\n");
  write_file(root / "src/old_name.rs", "x");
  write_file(root / "gone/inner.txt", "x");
  auto finder = scanned(real_path(root));
  ASSERT_TRUE(finder);

  write_file(root / "src/fresh.rs", "x");
  write_file(root / "debug.log", "x");
  write_file(root / "newdir/a/b.txt", "x");
  std::filesystem::rename(root / "src/old_name.rs", root / "src/new_name.rs");
  std::filesystem::remove_all(root / "gone");
  // The call carries paths without saying what happened to them, so a created, a renamed and a
  // deleted entry are reported alike. For a folder its own name is enough: newdir brings in
  // newdir/a/b.txt, and gone takes gone/inner.txt with it. The ignored debug.log, the path outside
  // the root and the one inside .git must leave no row.
  finder->apply_changes({"src/fresh.rs", "debug.log", "newdir", "src/old_name.rs", "src/new_name.rs", "gone",
                         "../escape", ".git/config"});
  EXPECT_FALSE(finder->scanning());  // no rescan: .gitignore did not change
  auto files = indexed(*finder, EntryKind::File);
  EXPECT_EQ(files, (std::set<std::string>{".gitignore", "src/fresh.rs", "src/new_name.rs", "newdir/a/b.txt"}));
  auto names = finder->read([](const PathTable& t) { return search_names(t, "new_name", FileMatchKind::Any, 5); });
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].path, "src/new_name.rs");

  // A new ignore rule rescans in the background.
  write_file(root / ".gitignore", "*.log\n*.rs\n");
  finder->apply_changes({".gitignore"});
  ASSERT_TRUE(finder->wait_scanned(rt::system_clock(), std::chrono::seconds(60)));
  // Both .rs files were in the index a moment ago and have to leave it, although they are still on
  // disk.
  EXPECT_EQ(indexed(*finder, EntryKind::File), (std::set<std::string>{".gitignore", "newdir/a/b.txt"}));
}

}  // namespace
}  // namespace tessarin::engine::search
