// Workspace-relative paths: the parse rules, absolute-path location, and
// opening below a root, including the escapes that must fail and a link
// swapped in while files are opened; the fence of the engine's data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/files/beneath.hpp"
#include "engine/files/data_folder_fence.hpp"
#include "engine/files/workspace_path.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::outcome_text;
using testing::TempDir;
using testing::write_file;

// Each limit is tested at its last accepted value and one step beyond it. Where a row expects a
// refusal it names the exact message, so it also shows which rule caught the text.
TEST(WorkspacePathParse, Rules) {
  std::string longest(4096, 'a');
  std::string deepest;
  // Builds "d/d/.../d" with 256 components, 511 characters in all. One more component is refused
  // while the text is still far below 4096 characters, so the count and not the length is what
  // fails.
  for (int i = 0; i < 256; ++i) deepest += (i ? "/d" : "d");
  struct Case {
    std::string text;
    bool allow_root;
    std::string expected;
  } cases[] = {
      {"", true, "ok"},
      {"", false, "Invalid: path must not be empty"},
      {longest, false, "ok"},
      {longest + "a", false, "Invalid: path is too long"},
      {deepest, false, "ok"},
      {deepest + "/d", false, "Invalid: path has too many components"},
      {"a:b", false, "Invalid: path contains an invalid character"},
      {"a\\b", false, "Invalid: path contains an invalid character"},
      {std::string("a\0b", 3), false, "Invalid: path contains an invalid character"},
      {"/etc/passwd", false, "Invalid: path must be workspace-relative"},
      {"../x", false, "Invalid: path must not contain . or .."},
      {"a/../../x", false, "Invalid: path must not contain . or .."},
      {"a/..", false, "Invalid: path must not contain . or .."},
      {"./a", false, "Invalid: path must not contain . or .."},
      {"a//b/", false, "ok"},
      {".git", false, "Invalid: .git paths are not accessible"},
      {"src/.GIT/config", false, "Invalid: .git paths are not accessible"},
      {".github/x", false, "ok"},
      {"a.git", false, "ok"},
      {"bad\xff", false, "Invalid: path must be UTF-8"},
      {"new\nline", false, "ok"},
  };
  for (const auto& c : cases) {
    auto p = WorkspacePath::parse(c.text, c.allow_root);
    // The failure note is cut to 40 characters because some rows are thousands long.
    EXPECT_EQ(outcome_text(p), c.expected) << c.text.substr(0, 40);
    if (p) {
      // text() gives back the spelling that was passed in, doubled slashes included; joined() is
      // the form that drops empty components.
      EXPECT_EQ(p->text(), c.text);
    }
  }
  EXPECT_EQ(WorkspacePath::parse("a//b/", false)->joined(), "a/b");
}

TEST(PathHelpers, TextForms) {
  // The match ignores letter case, since on a case-insensitive file system .Git opens the same
  // folder, but it covers whole components, so .gitignore passes.
  EXPECT_TRUE(path_has_git_component("a/.Git/b"));
  EXPECT_FALSE(path_has_git_component("a/.gitignore"));
  // The file name at the end of the path decides, and both the prefix and the .tmp ending must
  // fit.
  EXPECT_TRUE(is_temp_save_file("a/.tessarin-save-1234.tmp"));
  EXPECT_FALSE(is_temp_save_file(".tessarin-save-1234.txt"));
  EXPECT_FALSE(is_temp_save_file(""));
  EXPECT_EQ(joined_path_text("a//b/c"), "a/b/c");
  EXPECT_EQ(outcome_text(workspace_path_text("a/\xff")), "Unsupported: path is not UTF-8");
  EXPECT_EQ(outcome_text(workspace_path_text("a/../b")), "Invalid: invalid relative path");
}

// Sets up a root with one ordinary file, next to an outside folder that holds a secret, plus links
// and a named pipe below the root. The tests try to get from the one folder to the other.
struct Beneath : ::testing::Test {
  TempDir dir;
  std::filesystem::path root = dir / "root";
  std::filesystem::path outside = dir / "outside";
  Beneath() {
    std::filesystem::create_directories(root / "src");
    std::filesystem::create_directories(outside);
    write_file(root / "src" / "a.txt", "inside");
    write_file(outside / "secret.txt", "secret");
    std::filesystem::create_symlink(outside / "secret.txt", root / "file-link");
    std::filesystem::create_symlink(outside, root / "dir-link");
    std::filesystem::create_symlink("../outside/secret.txt", root / "src" / "rel-link");
    ::mkfifo((root / "pipe").c_str(), 0600);
    write_file(root / "new\nline.txt", "nl");
  }
  // Takes the same three steps as a real read: parse, open below the root, read. The first one to
  // fail supplies the text, and the "read: " prefix keeps file content from being mistaken for an
  // error message.
  std::string open_text(std::string_view rel) {
    auto p = WorkspacePath::parse(rel, false);
    if (!p) return testing::error_text(p.error());
    auto f = open_regular_file(root, *p);
    if (!f) return testing::error_text(f.error());
    auto bytes = read_up_to(f->fd.get(), 1024);
    return bytes ? "read: " + *bytes : testing::error_text(bytes.error());
  }
};

// A link as the last component and a link on the way there give different messages, so both cases
// are listed. The pipe has no writer: an open that waited for one would hang this test instead of
// failing it.
TEST_F(Beneath, FilesOpenOnlyBelowTheRoot) {
  struct Case {
    std::string rel;
    std::string expected;
  } cases[] = {
      {"src/a.txt", "read: inside"},
      {"new\nline.txt", "read: nl"},
      {"file-link", "Unsupported: path is a symlink"},
      {"src/rel-link", "Unsupported: path is a symlink"},
      {"dir-link/secret.txt", "Unsupported: path traverses a symlink"},
      {"src/a.txt/x", "Unsupported: file parent is not a directory"},
      {"src", "Unsupported: path is not a regular file"},
      {"pipe", "Unsupported: path is not a regular file"},
      {"missing.txt", "NotFound: file not found"},
      {"../outside/secret.txt", "Invalid: path must not contain . or .."},
      {"/etc/passwd", "Invalid: path must be workspace-relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_text(c.rel), c.expected) << c.rel;
}

TEST_F(Beneath, FoldersOpenOnlyBelowTheRoot) {
  auto dir_text = [&](std::string_view rel) {
    // The root is allowed here, so an empty path opens the root folder itself.
    auto d = open_directory(root, *WorkspacePath::parse(rel, true));
    return d ? std::string("ok") : testing::error_text(d.error());
  };
  EXPECT_EQ(dir_text(""), "ok");
  EXPECT_EQ(dir_text("src"), "ok");
  EXPECT_EQ(dir_text("dir-link"), "Unsupported: symlink directories cannot be traversed");
  EXPECT_EQ(dir_text("src/a.txt"), "Unsupported: directory path is not a directory");
  // Only the start is compared. A missing folder is reported as an Io error with the system's
  // message, where a missing file is NotFound.
  EXPECT_TRUE(dir_text("nope").starts_with("Io: No such file or directory"));
}

// A folder is swapped for a link to the outside again and again while the
// file below it is opened: every open either reads the inside file or
// fails; none ever reads the secret.
TEST_F(Beneath, ALinkSwappedInDuringOpensNeverLeadsOutside) {
  // Named like the file in the outside folder, so "swap/secret.txt" exists whether swap is the
  // folder or the link, and only the content tells which one was read.
  write_file(root / "swap" / "secret.txt", "inside-swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    auto real = root / "swap";
    auto parked = root / "swap-real";
    auto link = root / "swap-link";
    std::filesystem::create_symlink(outside, link);
    // Each round parks the real folder, puts the link in its place, takes the link away again and
    // restores the folder. An open can thus meet the folder, the link or nothing at all, and each
    // round ends as it began.
    while (!stop) {
      ::rename(real.c_str(), parked.c_str());
      ::rename(link.c_str(), real.c_str());
      ::rename(real.c_str(), link.c_str());
      ::rename(parked.c_str(), real.c_str());
    }
  });
  int inside = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    auto got = open_text("swap/secret.txt");
    ASSERT_NE(got, "read: secret");
    (got == "read: inside-swap" ? inside : refused)++;
  }
  // Has to be set before the join, since the thread leaves its loop only on this flag.
  stop = true;
  swapper.join();
  // How the opens divide between the two counts depends on timing, so neither is checked alone;
  // the rule itself is the check inside the loop.
  EXPECT_GT(inside + refused, 0);
}

TEST_F(Beneath, AbsolutePathsAreLocatedAgainstTheRoot) {
  auto canonical_root = std::filesystem::canonical(root);
  auto in = locate_absolute_path(root, (root / "src" / "a.txt").string());
  ASSERT_TRUE(in) << outcome_text(in);
  EXPECT_EQ(std::get<InWorkspace>(*in).path.text(), "src/a.txt");
  auto host = locate_absolute_path(root, (outside / "secret.txt").string());
  ASSERT_TRUE(host);
  // A path on the host is held relative to "/", so the expected text is the canonical path without
  // its first character.
  EXPECT_EQ(std::get<OnHost>(*host).below, std::filesystem::canonical(outside / "secret.txt").string().substr(1));
  auto through_link = locate_absolute_path(root, (root / "file-link").string());
  ASSERT_TRUE(through_link);
  // The path is spelled below the root but resolves outside it, and the resolved place decides.
  EXPECT_TRUE(std::holds_alternative<OnHost>(*through_link));
  // The spelling is judged before the file system is asked: /etc/ exists on the host, yet it is
  // refused for its trailing slash.
  for (std::string bad : {"/", "//etc/passwd", "/etc/", "/a?b", "/a\\b", "/a/../b", "/a/\x01"})
    EXPECT_EQ(outcome_text(locate_absolute_path(root, bad)), "Invalid: path must be workspace-relative") << bad;
  EXPECT_EQ(outcome_text(locate_absolute_path(root, (root / "nope").string())), "NotFound: file not found");
  (void)canonical_root;
}

// The data folder is fenced, its folders for the chats' work are not, and
// a root above it weighs each path; a move or delete takes what it holds.
TEST(DataFolderFence, FencesTheDataFolderButNotItsWorkFolders) {
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto data = home / ".tessarin";
  std::filesystem::create_directories(data / "scratch" / "s1");
  // A second route to the same data folder, used to check that the fence does not depend on how
  // the folder was named.
  std::filesystem::create_symlink(home, dir.path() / "home-link");
  // Made canonical: a data folder named through a link is the same one.
  const auto fence = DataFolderFence::of(dir.path() / "home-link" / ".tessarin/");
  EXPECT_EQ(fence, DataFolderFence::of(data));
  // The flag says whether the path is fenced. Most of these files are never created, so the answer
  // must not depend on their existing. "scratchy" and ".tessarin-old" share only the beginning of
  // a name with a real folder and catch a comparison by text prefix.
  const std::vector<std::pair<std::filesystem::path, bool>> paths = {
      {data, true},
      {data / "ipc-token", true},
      {data / "remote" / "identity.key", true},
      {data / "scratchy", true},
      {data / "scratch", false},
      {data / "scratch" / "s1" / "notes.txt", false},
      {data / "worktrees" / "w" / "a.txt", false},
      {data / "repos" / "r" / "a.txt", false},
      {home, false},
      {home / ".tessarin-old" / "ipc-token", false},
      {dir.path(), false},
  };
  for (const auto& [path, fenced] : paths) {
    EXPECT_EQ(fence.fences(path), fenced) << path;
    EXPECT_EQ(fence.check(path).has_value(), !fenced) << path;
  }
  // Asks whether a root could reach the data folder at all. The data folder counts as below
  // itself, while a root inside scratch cannot reach it.
  EXPECT_TRUE(fence.lies_below(home));
  EXPECT_TRUE(fence.lies_below(data));
  EXPECT_FALSE(fence.lies_below(data / "scratch"));
  EXPECT_TRUE(fence.is_data_folder(data.string()));
  EXPECT_FALSE(fence.is_data_folder((data / "scratch").string()));

  // The last argument says whether the operation takes everything under the path, as a move or
  // delete does, or only the path itself.
  auto at = [&](const std::filesystem::path& root, std::string_view text, bool whole_tree) {
    auto checked = fence.check(root, WorkspacePath::parse(text, true).value(), whole_tree);
    return checked ? std::string("ok") : checked.error().message;
  };
  const std::string refused = "path is inside the engine's data folder";
  EXPECT_EQ(at(home, ".tessarin/ipc-token", false), refused);
  EXPECT_EQ(at(home, ".tessarin", false), refused);
  EXPECT_EQ(at(home, ".tessarin/scratch/s1/notes.txt", false), "ok");
  EXPECT_EQ(at(home, "notes.txt", false), "ok");
  EXPECT_EQ(at(dir.path(), "home/.tessarin/device-id", false), refused);
  EXPECT_EQ(at(dir.path(), "home", false), "ok");
  // The path "home" is not fenced and may be read, as the line before shows. Taken as a whole tree
  // it would carry the data folder along, so it is refused.
  EXPECT_EQ(at(dir.path(), "home", true), refused);
  EXPECT_EQ(at(dir.path(), "elsewhere", true), "ok");
  // A root in a work folder stays usable even for whole trees, although the data folder lies above
  // it.
  EXPECT_EQ(at(data / "scratch" / "s1", "notes.txt", true), "ok");
}

}  // namespace
}  // namespace tessarin::engine::files
