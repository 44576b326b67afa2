// An attachment's bytes are read for a program as the run's reach allows.
// An agent's only beneath a folder of the run that holds it as written,
// with no link followed below that folder: another folder's file, a path
// through "..", a link to elsewhere (put in place before the read or
// swapped in after the message was judged) and a path through a linked
// folder read nothing. The person's wherever they lie, with no link
// followed on the way, but never in the engine's data folder.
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

struct Case {
  std::filesystem::path path;
  std::optional<std::string> bytes;  // none: nothing read
};

void expect_reads(const doc::AttachmentReach& reach, const std::vector<Case>& cases, std::string_view who) {
  for (const auto& c : cases) {
    auto read = read_attachment(reach, c.path.string());
    if (c.bytes) {
      ASSERT_TRUE(read) << who << ' ' << c.path << ": " << read.error().error.message();
      EXPECT_EQ(*read, *c.bytes) << who << ' ' << c.path;
    } else {
      EXPECT_FALSE(read) << who << ' ' << c.path << " read " << read.value_or("");
    }
  }
}

struct AttachmentFiles : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".tessarin";
  std::filesystem::path store = data / "uploads";
  std::filesystem::path project = home / "project";
  std::filesystem::path other = home / "other";

  void SetUp() override {
    write(store / "a1-notes.png", "stored");
    write(data / "docs.sqlite3", "the store");
    write(project / "img" / "shot.png", "shot");
    write(other / "whiteboard.png", "other's");
    std::filesystem::create_symlink(other / "whiteboard.png", project / "board.png");
    std::filesystem::create_directory_symlink(other, project / "linked");
    std::filesystem::create_directory_symlink(data, project / "data-link");
    // A folder of the run named through a link: its resolved form holds too.
    std::filesystem::create_directory_symlink(project, dir.path() / "project-link");
    // Judged as a plain file, then swapped for a link to the other's file.
    write(project / "swapped.png", "judged");
    std::filesystem::remove(project / "swapped.png");
    std::filesystem::create_symlink(other / "whiteboard.png", project / "swapped.png");
  }
  doc::AttachmentReach reach(doc::AttachedBy by, const std::filesystem::path& run_folder) const {
    return {.by = by, .store = {store}, .run_folder = run_folder, .home = home, .data_folder = data};
  }
};

TEST_F(AttachmentFiles, AnAgentsAreReadOnlyBeneathAFolderOfTheRunWithNoLinkFollowed) {
  expect_reads(reach(doc::AttachedBy::Agent, dir.path() / "project-link"),
               {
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
               },
               "agent");
  // A run in the home folder, or above it, holds nothing of an agent's.
  for (const auto& folder : {home, dir.path(), std::filesystem::path("/")})
    expect_reads(reach(doc::AttachedBy::Agent, folder),
                 {{project / "img" / "shot.png", std::nullopt}, {store / "a1-notes.png", "stored"}},
                 "agent in " + folder.string());
  doc::AttachmentReach nowhere;
  nowhere.by = doc::AttachedBy::Agent;
  EXPECT_FALSE(read_attachment(nowhere, (store / "a1-notes.png").string()));
}

TEST_F(AttachmentFiles, ThePersonsAreReadWhereTheyLieWithNoLinkFollowedAndNeverInTheDataFolder) {
  write(home / "Pictures" / "shot.png", "the person's");
  for (const auto& run_folder : {project, home / "worktree"})
    expect_reads(reach(doc::AttachedBy::Person, run_folder),
                 {
                     {store / "a1-notes.png", "stored"},
                     {project / "img" / "shot.png", "shot"},
                     {other / "whiteboard.png", "other's"},
                     {home / "Pictures" / "shot.png", "the person's"},
                     {data / "docs.sqlite3", std::nullopt},
                     {data / "uploads" / ".." / "docs.sqlite3", std::nullopt},
                     {project / "data-link" / "docs.sqlite3", std::nullopt},
                     {project / ".." / "other" / "whiteboard.png", std::nullopt},
                     {project / "board.png", std::nullopt},
                     {project / "linked" / "whiteboard.png", std::nullopt},
                     {project / "swapped.png", std::nullopt},
                     {dir.path() / "project-link" / "img" / "shot.png", std::nullopt},
                     {std::filesystem::path("img/shot.png"), std::nullopt},
                 },
                 "person in " + run_folder.string());
  // A scratch chat's folder lies in the data folder: its own images are
  // read beneath it, for the person and for an agent alike.
  const auto scratch = data / "scratch" / "chat-1";
  write(scratch / "drawn.png", "drawn");
  for (const auto by : {doc::AttachedBy::Person, doc::AttachedBy::Agent})
    expect_reads(reach(by, scratch),
                 {{scratch / "drawn.png", "drawn"},
                  {scratch / ".." / ".." / "docs.sqlite3", std::nullopt},
                  {data / "docs.sqlite3", std::nullopt}},
                 "a scratch chat");
  // A data folder set inside a project: a run of the project reads nothing
  // of it but the store's.
  const auto inside = project / ".engine-data";
  write(inside / "docs.sqlite3", "the store");
  write(inside / "uploads" / "a2-plan.png", "plan");
  for (const auto by : {doc::AttachedBy::Person, doc::AttachedBy::Agent}) {
    doc::AttachmentReach around{.by = by, .store = {inside / "uploads"}, .run_folder = project, .home = home,
                                .data_folder = inside};
    expect_reads(around,
                 {{inside / "docs.sqlite3", std::nullopt},
                  {inside / "uploads" / "a2-plan.png", "plan"},
                  {project / "img" / "shot.png", "shot"}},
                 "a run around the data folder");
  }
  // The data folder named through a link is the data folder still.
  std::filesystem::create_directory_symlink(data, dir.path() / "data-as-named");
  auto named = reach(doc::AttachedBy::Person, project);
  named.data_folder = dir.path() / "data-as-named";
  expect_reads(named, {{data / "docs.sqlite3", std::nullopt}}, "person, data folder through a link");
}

TEST_F(AttachmentFiles, TheCapHoldsWhereverTheFileIsRead) {
  for (const auto by : {doc::AttachedBy::Agent, doc::AttachedBy::Person})
    for (const auto& path : {store / "a1-notes.png", project / "img" / "shot.png"}) {
      auto capped = read_attachment(reach(by, project), path.string(), 3);
      ASSERT_FALSE(capped) << path;
      EXPECT_EQ(capped.error().kind, fs::RegularFailure::too_large) << path;
    }
}

// A store's database linked into the run's folder as an image (a hard-link
// backup): nothing is read of it, and the process keeps its locks on it.
TEST(AttachmentOfAStore, AStoresFileLinkedInAsAnImageIsNotReadAndItsLocksStay) {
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
  // Neither as the person's attachment nor as an agent's.
  for (const auto by : {doc::AttachedBy::Person, doc::AttachedBy::Agent}) {
    const doc::AttachmentReach reach{.by = by, .run_folder = project, .data_folder = dir.path() / "data"};
    auto read = read_attachment(reach, (project / "shot.png").string());
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().kind, fs::RegularFailure::store_file);
  }
  EXPECT_TRUE(test::another_process_sees_a_lock(database)) << "reading the attachment dropped the lock";
}

}  // namespace
}  // namespace tessarin::harness
