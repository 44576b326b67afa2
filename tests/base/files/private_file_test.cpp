/*
 * Checks that files written or opened through the private-file functions end up with mode 0600,
 * whatever the umask and whatever mode an existing file had. It also separates the two entry
 * points: write_private_file makes a missing parent folder, while open_private_file reports it as
 * an error.
 */
#include "base/fs/private_file.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"

namespace tessarin::fs {
namespace {

using test::mode_of;
using test::read_file;
using test::ScopedUmask;
using test::TempFolder;

// ASSERT_EQ returns from this helper alone, so the calling test goes on after a failure. A short
// write counts as one.
void write_text(const UniqueFd& fd, std::string_view text) {
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(WritePrivateFile, Gives0600UnderAnyUmaskAndOverWiderFiles) {
  // 0277 is the hard case: 0600 requested at creation would become 0400, so the mode has to be set
  // apart from the umask.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    TempFolder dir;
    const ScopedUmask scoped(mask);
    // put_file ends with chmod, so the old file starts at 0644 under each of the masks.
    test::put_file(dir / "token", "old", 0644);

    ASSERT_TRUE(write_private_file(dir / "token", std::string_view("secret")));
    ASSERT_TRUE(write_private_file(dir / "new/token", std::string_view("secret")));
    EXPECT_EQ(read_file(dir / "token"), "secret");
    EXPECT_EQ(mode_of(dir / "token"), 0600u) << "umask " << std::oct << mask;
    EXPECT_EQ(mode_of(dir / "new/token"), 0600u) << "umask " << std::oct << mask;
  }
}

TEST(OpenPrivateFile, ModesCreateTruncateAndAppendWith0600) {
  TempFolder dir;
  const ScopedUmask scoped(0277);  // would leave a new file read-only
  const auto path = dir / "journal";

  {
    auto fd = open_private_file(path, PrivateOpen::create_new);
    ASSERT_TRUE(fd) << fd.error().message();
    write_text(*fd, "one\n");
  }
  EXPECT_EQ(mode_of(path), 0600u);

  // create_new must fail on an existing file and leave its content as it was.
  const auto again = open_private_file(path, PrivateOpen::create_new);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), std::errc::file_exists);
  EXPECT_EQ(read_file(path), "one\n");

  ::chmod(path.c_str(), 0644);
  {
    auto fd = open_private_file(path, PrivateOpen::append);
    ASSERT_TRUE(fd);
    write_text(*fd, "two\n");
  }
  EXPECT_EQ(read_file(path), "one\ntwo\n");
  EXPECT_EQ(mode_of(path), 0600u);

  ::chmod(path.c_str(), 0666);
  {
    // Without truncation the 6 new bytes would cover only part of the 8 old ones and leave
    // "three\no\n".
    auto fd = open_private_file(path, PrivateOpen::truncate);
    ASSERT_TRUE(fd);
    write_text(*fd, "three\n");
  }
  EXPECT_EQ(read_file(path), "three\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(OpenPrivateFile, MissingFolderIsNotCreated) {
  TempFolder dir;
  const auto fd = open_private_file(dir / "missing/file", PrivateOpen::truncate);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace tessarin::fs
