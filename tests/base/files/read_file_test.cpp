/*
 * These tests write files with known bytes and compare them with what the whole-file, optional,
 * head and from-offset readers return. The content repeats all 256 byte values, so text handling,
 * a stop at a NUL or a shifted position shows up as a mismatch. Failures are checked by system
 * error code, since callers have to tell a missing file from other errors.
 */
#include "base/fs/read_file.hpp"

#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"

namespace tessarin::fs {
namespace {

using test::TempFolder;

// Bytes 0..255 over and over: NULs, invalid UTF-8, and more than one read.
std::string every_byte(std::size_t size) {
  std::string out(size, '\0');
  // The value at a position is its index modulo 256, so position 300 holds 44, and a head or tail
  // cut at the wrong place compares unequal.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

TEST(ReadFile, GivesEveryByteOfSmallEmptyAndLargeFiles) {
  TempFolder dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16 * 1024}, std::size_t{100'003},
                                 std::size_t{9 * 1024 * 1024 + 5}}) {
    const auto content = every_byte(size);
    test::put_file(dir / "f", content, 0600);
    EXPECT_EQ(read_file(dir / "f"), content) << size;
    auto bytes = read_file_bytes(dir / "f");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), content) << size;
  }
}

TEST(ReadFile, ReadsFilesThatReportNoSize) {
  // Files under /proc report a size of 0, so a reader that trusted the reported size would return
  // an empty string here.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ReadFile, FailuresCarryTheSystemError) {
  TempFolder dir;
  const auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);

  const auto folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), std::errc::is_a_directory);
  EXPECT_FALSE(read_file_bytes(dir.path()));
}

TEST(ReadFileIfExists, OnlyAMissingFileIsAbsent) {
  TempFolder dir;
  // A missing parent gives the same system error as a missing file, so both names count as absent
  // and not as failures.
  for (const auto* name : {"missing", "missing/below"}) {
    const auto absent = read_file_if_exists(dir / name);
    ASSERT_TRUE(absent) << name << ": " << absent.error().message();
    EXPECT_EQ(*absent, std::nullopt) << name;
  }
  test::put_file(dir / "empty", "", 0600);
  const auto empty = read_file_if_exists(dir / "empty");
  // Two layers are checked: the outer result says the read worked, the inner optional that the
  // file exists. An empty file must fill both.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  const auto folder = read_file_if_exists(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), std::errc::is_a_directory);
  // A file where a folder should be is an error, not an absent file.
  EXPECT_FALSE(read_file_if_exists(dir / "empty/below"));
}

TEST(ReadFileHead, StopsAtTheLimit) {
  TempFolder dir;
  const auto content = every_byte(40'000);
  test::put_file(dir / "f", content, 0600);
  // The limits run from nothing, through 16,385 bytes, to one byte short of the 40,000-byte file.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{4}, std::size_t{16 * 1024 + 1}, std::size_t{39'999}})
    EXPECT_EQ(read_file_head(dir / "f", limit), content.substr(0, limit)) << limit;
  // A limit beyond the end is no error and gives the whole file.
  EXPECT_EQ(read_file_head(dir / "f", 40'001), content);
  EXPECT_FALSE(read_file_head(dir / "missing", 4));
}

TEST(ReadFileFrom, GivesTheRestFromTheOffset) {
  TempFolder dir;
  const auto content = every_byte(40'000);
  test::put_file(dir / "f", content, 0600);
  // Offset 39,999 leaves one byte, while 40,000 and beyond give an empty string. The size test in
  // the expectation is needed because substr throws for a start past the end, as with 1,000,000.
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{16 * 1024 + 3},
                                     std::uint64_t{39'999}, std::uint64_t{40'000}, std::uint64_t{1'000'000}})
    EXPECT_EQ(read_file_from(dir / "f", offset), offset < content.size() ? content.substr(offset) : "") << offset;
  const auto missing = read_file_from(dir / "missing", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tessarin::fs
