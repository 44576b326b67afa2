// A store's files met by the regular-file readers under a second name (a
// hard link elsewhere): refused with their own failure, the process's locks
// on them kept, whichever reader and whichever of the database, its log or
// its shared-memory file, made before or after the store was noted.
#include "base/fs/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/regular_file.hpp"
#include "support/record_lock.hpp"

namespace tessarin::fs {
namespace {

using test::TempFolder;

struct Reader {
  const char* name;
  std::function<RegularResult<OpenedRegular>(const std::filesystem::path& folder, const std::string& name)> open;
};

std::vector<Reader> readers() {
  const auto beneath = [](auto open) {
    return [open](const std::filesystem::path& folder, const std::string& name) -> RegularResult<OpenedRegular> {
      auto fd = open_folder(folder);
      if (!fd) return std::unexpected(RegularFileError{RegularFailure::failed, fd.error(), 0});
      return open(fd->get(), name);
    };
  };
  return {
      {"open_regular_file", [](const auto& folder, const auto& name) { return open_regular_file(folder / name); }},
      {"open_regular_file following",
       [](const auto& folder, const auto& name) { return open_regular_file(folder / name, FinalLink::follow); }},
      {"open_regular_beneath", beneath([](int fd, const std::string& n) { return open_regular_beneath(fd, n); })},
      {"open_regular_by_names", beneath([](int fd, const std::string& n) { return open_regular_by_names(fd, n); })},
  };
}

TEST(StoreFiles, ASecondNameOfANotedStoresFileIsRefusedByEveryReaderAndItsLocksStay) {
  TempFolder dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "project" / "sub");
  const auto database = dir / "data" / "docs.sqlite3";
  test::put_file(database, "database", 0600);
  test::put_file(dir / "data" / "docs.sqlite3-wal", "log", 0600);
  const test::HeldReadLock lock(database);
  ASSERT_TRUE(lock.held());
  auto noted = note_store(database);
  ASSERT_TRUE(noted) << noted.error().message();
  // Made after the note, as SQLite makes its shared-memory file at the
  // first read.
  test::put_file(dir / "data" / "docs.sqlite3-shm", "shared", 0600);
  const test::HeldReadLock shm_lock(dir / "data" / "docs.sqlite3-shm");
  ASSERT_TRUE(shm_lock.held());
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::create_hard_link(database.string() + suffix, dir / "project" / "sub" / ("copy" + std::string(suffix)));
  test::put_file(dir / "project" / "plain.txt", "plain", 0600);
  std::filesystem::create_hard_link(dir / "project" / "plain.txt", dir / "project" / "plain-too.txt");

  for (const auto& reader : readers()) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto name = "sub/copy" + std::string(suffix);
      auto opened = reader.open(dir / "project", name);
      ASSERT_FALSE(opened) << reader.name << " opened " << name;
      EXPECT_EQ(opened.error().kind, RegularFailure::store_file) << reader.name << " " << name;
      EXPECT_EQ(opened.error().error.message(), store_file_refusal);
    }
    EXPECT_TRUE(test::another_process_sees_a_lock(database)) << reader.name << " dropped the database's lock";
    EXPECT_TRUE(test::another_process_sees_a_lock(dir / "data" / "docs.sqlite3-shm"))
        << reader.name << " dropped the shared-memory file's lock";
    // Files of the project's own, of one name or two, are read as ever.
    for (const char* plain : {"plain.txt", "plain-too.txt"}) {
      auto opened = reader.open(dir / "project", plain);
      ASSERT_TRUE(opened) << reader.name << " " << plain << ": " << opened.error().error.message();
      EXPECT_EQ(read_up_to(opened->fd.get(), 100).value_or(""), "plain");
      EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    }
  }
  EXPECT_FALSE(read_regular_file(dir / "project" / "sub" / "copy"));

  // Once the store is closed its files are plain files again.
  { NotedStore gone(std::move(*noted)); }
  EXPECT_TRUE(open_regular_file(dir / "project" / "sub" / "copy"));
}

TEST(StoreFiles, OnlyARegularFileIsNoted) {
  TempFolder dir;
  std::filesystem::create_symlink(dir / "nowhere", dir / "link.sqlite3");
  EXPECT_FALSE(note_store(dir / "link.sqlite3"));
  EXPECT_FALSE(note_store(dir / "missing.sqlite3"));
  std::filesystem::create_directories(dir / "folder");
  EXPECT_FALSE(note_store(dir / "folder"));
}

}  // namespace
}  // namespace tessarin::fs
