// The folder picker's listing and drive list.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/files/folder_browse.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::write_file;

// Keeps the order of the drives, so one string comparison checks names, paths, sorting and
// duplicates together.
std::string names(const std::vector<api::Drive>& drives) {
  std::string out;
  for (const auto& d : drives) out += d.name + "=" + d.path + ";";
  return out;
}

TEST(Drives, FromTheMountTable) {
  // The root is listed even when the mount table is empty.
  EXPECT_EQ(names(drives_from_mounts("")), "System=/;");
  // \040 is the mount table's octal escape for a space and must be decoded in both name and path.
  // The repeated /dev/sdb1 line yields one drive, while /home, /apps and /proc are left out. The
  // squashfs type alone excludes nothing: /media/snap is listed, /apps is not.
  EXPECT_EQ(names(drives_from_mounts("/dev/sdb1 /media/user/My\\040Disk ext4 rw 0 0\n"
                                     "/dev/nvme0n1p3 /data ext4 rw 0 0\n"
                                     "/dev/nvme0n1p2 /home ext4 rw 0 0\n"
                                     "/dev/loop0 /apps squashfs ro 0 0\n"
                                     "/dev/loop1 /media/snap squashfs ro 0 0\n"
                                     "/dev/sdc1 /mnt ext4 rw 0 0\n"
                                     "/dev/sdb1 /media/user/My\\040Disk ext4 rw 0 0\n"
                                     "proc /proc proc rw 0 0\n")),
            "System=/;data=/data;mnt=/mnt;My Disk=/media/user/My Disk;snap=/media/snap;");
  // Sorting ignores ASCII case, since by bytes "Beta" (0x42) would come before "alpha" (0x61). The
  // accented name comes last, and System stays ahead of all of them.
  EXPECT_EQ(names(drives_from_mounts("/dev/a /mnt/Beta x\n/dev/b /mnt/alpha x\n/dev/c /mnt/\xC3\x89mile x\n")),
            "System=/;alpha=/mnt/alpha;Beta=/mnt/Beta;\xC3\x89mile=/mnt/\xC3\x89mile;");
}

TEST(Folders, VisibleEntriesFoldersFirstWithRepositoriesMarked) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "A" / ".git");
  std::filesystem::create_directories(dir / ".config");
  write_file(dir / "c.txt", "");
  write_file(dir / "B.txt", "");
  // Here .git is a file, as in a linked worktree, and not a folder as in A. Both forms must mark
  // the folder as a repository.
  write_file(dir / "wt" / ".git", "gitdir: x");
  // A link to a folder is expected as a plain entry: "link" appears among the files, without the
  // slash.
  std::filesystem::create_symlink(dir / "b", dir / "link");
  auto listing = list_folder_entries(dir.path());
  ASSERT_TRUE(listing);
  std::string out;
  for (const auto& e : listing->entries) out += e.name + (e.is_dir ? "/" : "") + (e.is_repo ? "*" : "") + ";";
  EXPECT_EQ(out, "A/*;b/;wt/*;B.txt;c.txt;link;");
  EXPECT_FALSE(listing->truncated);
  auto missing = list_folder_entries(dir / "nope");
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, which leaves the wording of the reason after it
  // open.
  EXPECT_TRUE(missing.error().message().starts_with("could not read that folder: ")) << missing.error().message();
}

}  // namespace
}  // namespace tessarin::engine::files
