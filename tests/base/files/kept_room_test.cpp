// Room kept on a disk that fills up: what the engine keeps is given up a
// step at a time to let a small write through once the disk is full, and
// taken again, whole, once there is room, down to the last block the disk
// has left (room given up and not taken back would be anyone's).
#include "base/fs/kept_room.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"
#include "support/small_disk.hpp"

namespace tessarin::fs {
namespace {

using test::TempFolder;

constexpr std::uint64_t mib = 1024 * 1024;

// Whether a file of `bytes` can be written whole on the disk of `at`.
bool fits(const std::filesystem::path& at, std::size_t bytes) {
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(bytes, 'x');
  const bool whole = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  ::close(fd);
  ::unlink(at.c_str());
  return whole;
}

TEST(KeptRoom, AFullDiskLetsAWriteThroughTheRoomGivenUpAndTheRoomIsTakenAgain) {
  TempFolder dir;
  if (auto refused = ::tessarin::test::mount_small_disk(dir.path(), "8m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  const auto room = dir / "room";
  ASSERT_TRUE(keep_room(room, 4 * mib, mib / 2));
  EXPECT_EQ(kept_room(room), 4 * mib);
  ::tessarin::test::fill_disk(dir / "filler");
  EXPECT_FALSE(fits(dir / "copy", 4096));

  EXPECT_EQ(give_up_room(room, mib / 2), mib / 2);
  EXPECT_EQ(kept_room(room), 4 * mib - mib / 2);
  EXPECT_TRUE(fits(dir / "copy", 64 * 1024));
  // Taken again once what used it is gone, every block of it, though part
  // of it went to something else meanwhile.
  const int other = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, std::string(8192, 'y').data(), 8192), 8192);
  ::close(other);
  EXPECT_FALSE(keep_room(room, 4 * mib, mib / 2));
  EXPECT_FALSE(fits(dir / "copy", 4096)) << "room given up was left to anyone";
  EXPECT_EQ(kept_room(room), 4 * mib - 8192);
  std::filesystem::remove(dir / "other");
  EXPECT_TRUE(keep_room(room, 4 * mib, mib / 2));
  EXPECT_EQ(kept_room(room), 4 * mib);

  // All of it given up, step by step, and nothing more.
  std::uint64_t given = 0;
  while (auto step = give_up_room(room, mib)) given += step;
  EXPECT_EQ(given, 4 * mib);
  EXPECT_EQ(give_up_room(room, mib), 0u);
  std::filesystem::remove(dir / "filler");
  EXPECT_TRUE(keep_room(room, 4 * mib, mib / 2));
}

// Room taken with bytes left to others never takes them, however short the
// disk, and grows to its size once the disk has them to spare.
TEST(KeptRoom, RoomTakenWithBytesLeftToOthersNeverTakesThem) {
  TempFolder dir;
  if (auto refused = ::tessarin::test::mount_small_disk(dir.path(), "8m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  const auto room = dir / "room";
  const auto filler = dir / "filler";
  ::tessarin::test::fill_disk(filler);
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 3 * mib);
  EXPECT_FALSE(keep_room(room, 4 * mib, mib / 2, 2 * mib));
  EXPECT_GT(kept_room(room), 0u);
  EXPECT_LE(kept_room(room), mib);
  EXPECT_TRUE(fits(dir / "copy", 2 * mib - 64 * 1024));
  ::tessarin::test::fill_disk(filler);
  EXPECT_FALSE(keep_room(room, 4 * mib, mib / 2, 2 * mib));
  EXPECT_LE(kept_room(room), mib);
  std::filesystem::remove(filler);
  EXPECT_TRUE(keep_room(room, 4 * mib, mib / 2, 2 * mib));
  EXPECT_EQ(kept_room(room), 4 * mib);
}

TEST(KeptRoom, AFileThatIsNotTheEnginesIsNotUsed) {
  TempFolder dir;
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere" / "file", dir / "room");
  EXPECT_FALSE(keep_room(dir / "room", mib, mib));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "file"));
  EXPECT_EQ(give_up_room(dir / "room", mib), 0u);
  std::filesystem::remove(dir / "room");
  std::filesystem::create_directories(dir / "room");
  EXPECT_FALSE(keep_room(dir / "room", mib, mib));
}

}  // namespace
}  // namespace tessarin::fs
