// An attachment's bytes are read for a program only beneath a folder of the
// run that holds it as written, with no link followed below that folder:
// another folder's file, a path through "..", a link to elsewhere (put in
// place before the read or swapped in after the message was judged) and a
// path through a linked folder read nothing.
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/store_files.hpp"
#include "harness/adapter/attachment_files.hpp"
#include "support/record_lock.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::harness {
namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AttachmentFiles, AreReadOnlyBeneathAFolderOfTheRunWithNoLinkFollowed) {
  test::TempDir dir;
  const auto store = dir.path() / "uploads";
  const auto project = dir.path() / "project";
  const auto other = dir.path() / "other";
  write(store / "a1-notes.png", "stored");
  write(project / "img" / "shot.png", "shot");
  write(other / "whiteboard.png", "other's");
  std::filesystem::create_symlink(other / "whiteboard.png", project / "board.png");
  std::filesystem::create_directory_symlink(other, project / "linked");
  // A folder of the run named through a link: its resolved form holds too.
  std::filesystem::create_directory_symlink(project, dir.path() / "project-link");
  // Judged as a plain file, then swapped for a link to the other's file.
  write(project / "swapped.png", "judged");
  std::filesystem::remove(project / "swapped.png");
  std::filesystem::create_symlink(other / "whiteboard.png", project / "swapped.png");

  const std::vector<std::filesystem::path> folders{store, dir.path() / "project-link"};
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> bytes;  // none: nothing read
  };
  for (const auto& c : std::vector<Case>{
           {store / "a1-notes.png", "stored"},
           {project / "img" / "shot.png", "shot"},
           {dir.path() / "project-link" / "img" / "shot.png", "shot"},
           {other / "whiteboard.png", std::nullopt},
           {project / ".." / "other" / "whiteboard.png", std::nullopt},
           {project / "board.png", std::nullopt},
           {project / "linked" / "whiteboard.png", std::nullopt},
           {project / "swapped.png", std::nullopt},
           {project / "img" / "missing.png", std::nullopt},
           {std::filesystem::path("img/shot.png"), std::nullopt},
       }) {
    auto read = read_attachment_beneath(folders, c.path.string());
    if (c.bytes) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().error.message();
      EXPECT_EQ(*read, *c.bytes) << c.path;
    } else {
      EXPECT_FALSE(read) << c.path << " read " << read.value_or("");
    }
  }
  EXPECT_FALSE(read_attachment_beneath({}, (store / "a1-notes.png").string()));
  // The cap holds beneath a folder as it does elsewhere.
  auto capped = read_attachment_beneath(folders, (store / "a1-notes.png").string(), 3);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, fs::RegularFailure::too_large);
}

// A store's database linked into the run's folder as an image (a hard-link
// backup): nothing is read of it, and the process keeps its locks on it.
TEST(AttachmentFiles, AStoresFileLinkedInAsAnImageIsNotReadAndItsLocksStay) {
  test::TempDir dir;
  const auto database = dir.path() / "data" / "docs.sqlite3";
  write(database, "database");
  const test::HeldReadLock lock(database);
  ASSERT_TRUE(lock.held());
  auto noted = fs::note_store(database);
  ASSERT_TRUE(noted) << noted.error().message();
  const auto project = dir.path() / "project";
  std::filesystem::create_directories(project);
  std::filesystem::create_hard_link(database, project / "shot.png");
  auto read = read_attachment_beneath({project}, (project / "shot.png").string());
  ASSERT_FALSE(read) << *read;
  EXPECT_EQ(read.error().kind, fs::RegularFailure::store_file);
  EXPECT_TRUE(test::another_process_sees_a_lock(database)) << "reading the attachment dropped the lock";
}

}  // namespace
}  // namespace tessarin::harness
