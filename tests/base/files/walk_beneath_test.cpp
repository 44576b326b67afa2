// The walk below a folder's descriptor against the real file system: the
// order folders are read in, the types entries are listed with, links never
// followed (not on the way, not swapped in for a folder), what a folder
// carries down, and the two ways a walk ends early.
#include "base/fs/walk_beneath.hpp"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"
#include "base/fs/regular_file.hpp"

namespace tessarin::fs {
namespace {

using test::TempFolder;

// root/{a/{a1/deep/,f},b/{b1/},file,to_a -> a,dangling -> nowhere}
struct Tree {
  // Declared before fd, so the descriptor is closed before this folder object is destroyed.
  TempFolder dir;
  UniqueFd fd;
  Tree() {
    std::filesystem::create_directories(dir / "a" / "a1" / "deep");
    std::filesystem::create_directories(dir / "b" / "b1");
    test::put_file(dir / "a" / "f", "x", 0600);
    test::put_file(dir / "file", "x", 0600);
    // Both targets are relative and resolve against the link's own folder. The second names
    // nothing, so a listing that followed links to find a type could not report it as a link.
    std::filesystem::create_directory_symlink("a", dir / "to_a");
    std::filesystem::create_symlink("nowhere", dir / "dangling");
    auto opened = open_folder(dir.path());
    EXPECT_TRUE(opened);
    fd = std::move(*opened);
  }
};

std::string type_name(EntryType type) {
  switch (type) {
    case EntryType::file: return "file";
    case EntryType::folder: return "folder";
    case EntryType::link: return "link";
  }
  // Reached only by a value outside the three enumerators, since every case returns.
  return "?";
}

// Takes the descriptor over and returns name to type. The map orders by name, so the comparisons
// don't depend on the order in which the file system lists entries.
std::map<std::string, std::string> listing(UniqueFd folder) {
  std::map<std::string, std::string> out;
  auto listed = list_folder(std::move(folder), [&](const FolderEntry& e) {
    out[std::string(e.name)] = type_name(e.type);
    return true;
  });
  EXPECT_TRUE(listed);
  return out;
}

TEST(WalkBeneath, ListsEachEntryWithItsOwnType) {
  Tree tree;
  // An empty path opens the root itself on a new descriptor, so listing can consume it while
  // tree.fd stays usable for the next open.
  auto root = open_folder_below(tree.fd.get(), "");
  ASSERT_TRUE(root);
  EXPECT_EQ(listing(std::move(*root)), (std::map<std::string, std::string>{{"a", "folder"},
                                                                          {"b", "folder"},
                                                                          {"file", "file"},
                                                                          {"to_a", "link"},
                                                                          {"dangling", "link"}}));
  auto deep = open_folder_below(tree.fd.get(), "a/a1");
  ASSERT_TRUE(deep);
  EXPECT_EQ(listing(std::move(*deep)), (std::map<std::string, std::string>{{"deep", "folder"}}));
}

TEST(WalkBeneath, OpensNoFolderThroughALinkOrOutsideTheRoot) {
  Tree tree;
  // In turn: a link as the last name, a link on the way to a folder that does exist (a/a1), a
  // plain file, a name that is absent, and a step above the root.
  for (std::string_view path : {"to_a", "to_a/a1", "file", "missing", "../"}) {
    EXPECT_FALSE(open_folder_below(tree.fd.get(), path)) << path;
  }
}

// Every folder the reader enters, in the order read, each with its carry.
std::vector<std::string> walked(Tree& tree, unsigned threads, std::function<bool(const std::string&)> keep_going = {}) {
  // Workers call the reader at the same time when threads is above 1, so the shared order is
  // appended to under this lock.
  std::mutex mu;
  std::vector<std::string> order;
  auto read = [&](const WalkFolder<int>& folder, UniqueFd fd, auto& enter, unsigned worker) {
    EXPECT_LT(worker, threads);
    {
      std::lock_guard lock(mu);
      order.push_back(folder.path + "@" + std::to_string(folder.depth) + "#" + std::to_string(folder.carry));
    }
    std::vector<std::string> folders;
    (void)list_folder(std::move(fd), [&](const FolderEntry& e) {
      if (e.type == EntryType::folder) folders.emplace_back(e.name);
      return true;
    });
    // Directory order is unspecified. Sorting before entering makes the one-thread order
    // predictable.
    std::sort(folders.begin(), folders.end());
    for (const auto& name : folders)
      enter(WalkFolder<int>{folder.path.empty() ? name : folder.path + "/" + name, folder.depth + 1, folder.carry + 1});
    // An empty keep_going lets the walk run to its end; otherwise its false for a path ends the
    // walk after that folder.
    return !keep_going || keep_going(folder.path);
  };
  // The root starts at depth 0 with carry 10 and each step down adds one to both, so a/a1 is
  // recorded as "a/a1@2#12".
  walk_beneath(tree.fd.get(), WalkFolder<int>{"", 0, 10}, WalkBeneathOptions{.threads = threads}, read);
  return order;
}

TEST(WalkBeneath, ReadsBreadthFirstCarryingWhatEachFolderWasGiven) {
  Tree tree;
  EXPECT_EQ(walked(tree, 1), (std::vector<std::string>{"@0#10", "a@1#11", "b@1#11", "a/a1@2#12", "b/b1@2#12",
                                                        "a/a1/deep@3#13"}));
  // Four workers may finish in any order, so only the set of visits is compared. In the sorted
  // text '/' comes before '@', which puts "a/a1@2#12" ahead of "a@1#11".
  auto parallel = walked(tree, 4);
  std::sort(parallel.begin(), parallel.end());
  EXPECT_EQ(parallel, (std::vector<std::string>{"@0#10", "a/a1/deep@3#13", "a/a1@2#12", "a@1#11", "b/b1@2#12",
                                                "b@1#11"}));
}

TEST(WalkBeneath, AFolderSwappedForALinkIsPassedOver) {
  Tree tree;
  std::vector<std::string> order;
  auto read = [&](const WalkFolder<int>& folder, UniqueFd fd, auto& enter, unsigned) {
    order.push_back(folder.path);
    if (folder.path.empty()) {
      // Entered while b is still a real folder; the swap comes after, so the walk meets the link
      // only when it goes to open b.
      enter(WalkFolder<int>{"b", 1, 0});
      // Between the listing and the read: b is now a link to a folder.
      std::filesystem::rename(tree.dir / "b", tree.dir / "b-moved");
      std::filesystem::create_directory_symlink("a", tree.dir / "b");
    }
    (void)fd;
    return true;
  };
  walk_beneath(tree.fd.get(), WalkFolder<int>{}, WalkBeneathOptions{}, read);
  // Had the link been followed, "b" would have been recorded as well.
  EXPECT_EQ(order, (std::vector<std::string>{""}));
}

TEST(WalkBeneath, EndsWhenTheReaderSaysSoOrTheStopIsSet) {
  Tree tree;
  // By the time a is read, b has already been entered by the root, yet it is not read once the
  // reader returns false.
  EXPECT_EQ(walked(tree, 1, [](const std::string& path) { return path != "a"; }),
            (std::vector<std::string>{"@0#10", "a@1#11"}));
  // Set before the walk begins, so not even the root is read.
  std::atomic<bool> stop{true};
  int reads = 0;
  auto read = [&](const WalkFolder<int>&, UniqueFd, auto&, unsigned) {
    ++reads;
    return true;
  };
  walk_beneath(tree.fd.get(), WalkFolder<int>{}, WalkBeneathOptions{.threads = 2, .stop = &stop}, read);
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace tessarin::fs
