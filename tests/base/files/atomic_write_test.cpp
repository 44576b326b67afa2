/*
 * Runs the three file writers in temporary folders and checks content, mode, error and what is
 * left in the folder. Each writes a temporary file beside the target and renames it into place, so
 * a listing must never show the temporary afterwards; its name is caught by a recorder started
 * before the write. write_file_atomic and write_file_placed create missing folders and end with
 * mode 0600, while save_file_atomically needs an existing folder and follows the umask. The umask
 * belongs to the whole process, so tests that depend on it set it for their own scope. The last
 * tests cover the two checks that recognise a save's temporary name.
 */
#include "base/fs/atomic_write.hpp"

#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"
#include "support/pid_file.hpp"

namespace tessarin::fs {
namespace {

using test::CreatedNames;
using test::entries_of;
using test::mode_of;
using test::read_file;
using test::ScopedUmask;
using test::TempFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// The writes run inside this process, so its own pid is the one expected in temporary names.
std::string pid_text() { return std::to_string(::getpid()); }

TEST(WriteFileAtomic, CreatesMissingFoldersAndReplacesContent) {
  TempFolder dir;
  // Under this mask a folder made with the usual 0777 would end as 0755, so finding 0700 shows
  // that the mode is set on purpose, on every level created.
  const ScopedUmask mask(022);
  const auto target = dir / "a/b/c/state.json";

  ASSERT_TRUE(write_file_atomic(target, std::string_view("first")));
  EXPECT_EQ(read_file(target), "first");
  for (const auto* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / folder), 0700u) << folder;

  ASSERT_TRUE(write_file_atomic(target, std::string_view("second, longer")));
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_THAT(entries_of(dir / "a/b/c"), ElementsAre("state.json"));
}

TEST(WriteFileAtomic, ZeroBytesLeaveAnEmptyFile) {
  TempFolder dir;
  const auto target = dir / "empty";
  test::put_file(target, "old content", 0644);

  // A default span has no data pointer at all. The write must still replace the old content, not
  // skip the work because there is nothing to write.
  ASSERT_TRUE(write_file_atomic(target, std::span<const std::byte>()));
  EXPECT_TRUE(std::filesystem::is_regular_file(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(WriteFileAtomic, BinaryContentIsWrittenExactly) {
  TempFolder dir;
  // A few megabytes plus 17 bytes, with NULs among them, so content cut at a NUL or at a round
  // block size would not compare equal.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);

  ASSERT_TRUE(write_file_atomic(dir / "blob", bytes));
  EXPECT_EQ(read_file(dir / "blob"), bytes);
}

TEST(WriteFileAtomic, TemporaryFileIsNamedAfterTargetPidAndFreshUuid) {
  TempFolder dir;
  // The recorder has to be in place before the writes: each temporary name is gone by the time the
  // write returns.
  CreatedNames created(dir.path());

  ASSERT_TRUE(write_file_atomic(dir / "state.json", std::string_view("1")));
  ASSERT_TRUE(write_file_atomic(dir / "state.json", std::string_view("2")));

  const auto names = created.take();
  ASSERT_THAT(names, SizeIs(2));
  const auto pattern = fmt::format(R"(\.state\.json\.tmp-{}-{})", pid_text(), test::uuid_v4_pattern);
  EXPECT_THAT(names[0], MatchesRegex(pattern));
  EXPECT_THAT(names[1], MatchesRegex(pattern));
  // The pid is the same for both writes, so the UUID alone keeps their names apart.
  EXPECT_NE(names[0], names[1]);
  EXPECT_THAT(entries_of(dir.path()), ElementsAre("state.json"));
}

TEST(WriteFileAtomic, NameThatIsNotUtf8IsReplacedByFileInTemporaryName) {
  struct Case {
    std::string name;
    std::string temp_stem;
  };
  // One invalid sequence replaces the whole name with "file", not just the bad bytes. The stem
  // goes into a regular expression, which is why the dot in the last row is escaped.
  const std::vector<Case> cases = {
      {"\xff\xfe.json", "file"},        // bytes that never occur in UTF-8
      {"over\xc0\xaflong", "file"},     // overlong encoding of '/'
      {"half\xed\xa0\x80", "file"},     // a UTF-16 surrogate
      {"cut\xe2\x82", "file"},          // a sequence cut short
      {"caf\xc3\xa9.txt", "caf\xc3\xa9\\.txt"},  // valid UTF-8 stays
  };
  for (const auto& c : cases) {
    TempFolder dir;
    CreatedNames created(dir.path());
    ASSERT_TRUE(write_file_atomic(dir / c.name, std::string_view("content")));

    const auto names = created.take();
    ASSERT_THAT(names, SizeIs(1));
    EXPECT_THAT(names[0], MatchesRegex(fmt::format(R"(\.{}\.tmp-{}-{})", c.temp_stem, pid_text(),
                                                   test::uuid_v4_pattern)));
    // Only the temporary name is replaced; the target keeps its exact bytes.
    EXPECT_EQ(read_file(dir / c.name), "content");
    EXPECT_THAT(entries_of(dir.path()), ElementsAre(c.name));
  }
}

TEST(WriteFileAtomic, TargetWithoutANameUsesFileAndFailsCleanly) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "sub");
  CreatedNames created(dir / "sub");

  // The last component is "..", which names no file, so the stem falls back to "file". The
  // temporary is made in sub, the rename onto ".." fails, and the temporary must then be removed
  // again.
  const auto written = write_file_atomic(dir / "sub/..", std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().code());
  const auto names = created.take();
  ASSERT_THAT(names, SizeIs(1));
  EXPECT_THAT(names[0], MatchesRegex(fmt::format(R"(\.file\.tmp-{}-{})", pid_text(), test::uuid_v4_pattern)));
  EXPECT_THAT(entries_of(dir / "sub"), IsEmpty());
}

TEST(WriteFileAtomic, AGivenTemporaryNameIsUsedAsIsAndNeverOverwritten) {
  TempFolder dir;
  // With no umask at all, the 0600 expected below can only come from the write itself.
  const ScopedUmask scoped(0);
  // Missing folders are made, as for the usual name.
  ASSERT_TRUE(write_file_atomic(dir / "data/token", std::string_view("zero"), TempName{".token.fixed.tmp"}));
  // Recording starts once the first write has made the folder, so only the second write's
  // temporary is among the names.
  CreatedNames in_data(dir / "data");

  ASSERT_TRUE(write_file_atomic(dir / "data/token", std::string_view("one"), TempName{".token.fixed.tmp"}));
  EXPECT_THAT(in_data.take(), ElementsAre(".token.fixed.tmp"));
  EXPECT_EQ(read_file(dir / "data/token"), "one");
  EXPECT_EQ(mode_of(dir / "data/token"), 0600u);
  EXPECT_THAT(entries_of(dir / "data"), ElementsAre("token"));

  // Someone else's file of that name is left alone and the write fails.
  test::put_file(dir / "data/.token.fixed.tmp", "theirs", 0644);
  // The name is taken, so the write must fail instead of truncating that file. Its cleanup must
  // not delete the file either, since this write did not create it.
  const auto taken = write_file_atomic(dir / "data/token", std::string_view("two"), TempName{".token.fixed.tmp"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "data/token"), "one");
  EXPECT_EQ(read_file(dir / "data/.token.fixed.tmp"), "theirs");

  // A temporary name must be one plain component. The last one would put the file in another
  // folder, away from its target.
  for (const char* bad : {"", ".", "..", "sub/x.tmp"})
    EXPECT_FALSE(write_file_atomic(dir / "data/token", std::string_view("3"), TempName{bad})) << bad;
  EXPECT_EQ(read_file(dir / "data/token"), "one");
}

TEST(WriteFileAtomic, TargetEndsWithMode0600WhateverTheUmask) {
  // The mask 0277 is the telling one: creating a file with 0600 under it gives 0400, so the mode
  // has to be set again after creation to end as 0600. The existing file's 0644 must not be
  // carried over.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    TempFolder dir;
    const ScopedUmask scoped(mask);
    const auto existing = dir / "existing";
    test::put_file(existing, "old", 0644);

    ASSERT_TRUE(write_file_atomic(existing, std::string_view("new")));
    ASSERT_TRUE(write_file_atomic(dir / "fresh", std::string_view("new")));
    EXPECT_EQ(mode_of(existing), 0600u) << "umask " << std::oct << mask;
    EXPECT_EQ(mode_of(dir / "fresh"), 0600u) << "umask " << std::oct << mask;
  }
}

TEST(WriteFileAtomic, FailedRenameRemovesTemporaryFileAndReturnsOsError) {
  TempFolder dir;
  const auto target = dir / "occupied";
  // A file cannot be renamed over a folder, so the failure comes at the last step, when the
  // temporary has already been written and has to be cleaned up.
  std::filesystem::create_directory(target);
  test::put_file(target / "inside", "keep me", 0644);

  const auto written = write_file_atomic(target, std::string_view("new"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), std::errc::is_a_directory);
  EXPECT_EQ(written.error().message(), "Is a directory (os error 21)");
  EXPECT_THAT(entries_of(dir.path()), ElementsAre("occupied"));
  EXPECT_EQ(read_file(target / "inside"), "keep me");
}

TEST(WriteFileAtomic, FolderThatCannotBeCreatedFailsWithoutLeavingAnything) {
  TempFolder dir;
  test::put_file(dir / "plain", "a file, not a folder", 0644);

  // "plain" is a regular file, so no folder can be made beneath it. The test asks for some system
  // code without fixing which one.
  const auto written = write_file_atomic(dir / "plain/sub/state.json", std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().code());
  EXPECT_THAT(written.error().message(), ::testing::HasSubstr("(os error "));
  EXPECT_THAT(entries_of(dir.path()), ElementsAre("plain"));
  EXPECT_EQ(read_file(dir / "plain"), "a file, not a folder");
}

TEST(WriteFileAtomic, ConcurrentWritersOfOneTargetAllSucceedAndLeaveOneWholeVersion) {
  TempFolder dir;
  const auto target = dir / "shared.json";
  constexpr int thread_count = 4;
  constexpr int write_count = 40;
  auto content = [](int thread, int write) { return fmt::format("{}:{}:{}", thread, write, std::string(4096, 'x')); };

  // Each thread writes only to its own slot, so the failures need no lock.
  std::vector<std::string> failures(thread_count);
  {
    // The jthreads join when this block ends, so the failures and the target are read only after
    // every writer has finished.
    std::vector<std::jthread> writers;
    for (int t = 0; t < thread_count; ++t)
      writers.emplace_back([&, t] {
        for (int w = 0; w < write_count; ++w)
          if (auto r = write_file_atomic(target, content(t, w)); !r) failures[t] = r.error().message();
      });
  }
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  const auto final_content = read_file(target);
  bool is_a_version = false;
  // Each thread writes in order, so the last rename of all must be some thread's write 39. An
  // earlier version here would mean that a finished write was lost.
  for (int t = 0; t < thread_count; ++t) is_a_version |= final_content == content(t, write_count - 1);
  EXPECT_TRUE(is_a_version) << final_content.substr(0, 16);
  EXPECT_THAT(entries_of(dir.path()), ElementsAre("shared.json"));
}

// A placed file is whole for every reader before anything is flushed; the
// flush it hands back is the only step left, and a failure before the
// rename leaves the old content and no temporary file.
TEST(WriteFileAtomic, AStartRemovesOnlyTheTemporariesOfAWriterThatIsGone) {
  TempFolder dir;
  // A process that has ended stands for the dead writer, and the parent process for another live
  // one. The pid in the name decides between them, so a running writer keeps its temporary.
  const auto dead = std::to_string(test::ended_pid());
  const auto live = std::to_string(::getppid());
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::pair<std::string, bool> files[] = {
      {".22-1-0.json.tmp-" + dead + "-" + uuid, true},    // a note cut by a kill
      {".22-1-0.scratch.tmp-" + dead + "-" + uuid, true},  // a scratch cut by a kill
      {".a.json.tmp-" + live + "-" + uuid, false},        // a live writer's
      {".a.json.tmp-" + std::to_string(::getpid()) + "-" + uuid, false},
      {"22-1-0.json", false},                             // the notes themselves
      {"a.json.tmp-" + dead + "-" + uuid, false},         // not a name the writers make
      {".a.json.tmp-" + dead, false},
      {".a.json.tmp-x" + dead + "-" + uuid, false},
  };
  for (const auto& [name, _] : files) test::put_file(dir / name, "", 0600);
  // Only the first two names go. A removable name needs the leading dot, a decimal pid, a UUID and
  // a pid that is no longer running; the other rows each miss one of these.
  EXPECT_EQ(remove_left_temporaries(dir.path()), 2u);
  for (const auto& [name, goes] : files) EXPECT_EQ(std::filesystem::exists(dir / name), !goes) << name;
  // A folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_left_temporaries(dir / "missing"), 0u);
}

TEST(WriteFilePlaced, ContentIsInPlaceBeforeTheFlushAndTheFlushEndsIt) {
  TempFolder dir;
  const ScopedUmask mask(022);
  const auto target = dir / "markers/chat.resume";
  test::put_file(dir / "other", "x", 0644);

  auto placed = write_file_placed(target, std::string_view("{\"first\":1}"));
  ASSERT_TRUE(placed) << placed.error().message();
  // Read before any flush: the rename has already happened, so a reader sees the whole content and
  // no temporary.
  EXPECT_EQ(read_file(target), "{\"first\":1}");
  EXPECT_THAT(entries_of(dir / "markers"), ElementsAre("chat.resume"));
  EXPECT_EQ(mode_of(target), 0600u);

  // Placed over a file whose flush is still pending, so two handles now exist for one path.
  auto replaced = write_file_placed(target, std::string_view("second"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(target), "second");
  // The earlier file's flush still works on the file it wrote, which is no
  // longer the target, and changes nothing a reader sees.
  EXPECT_TRUE(placed->flush());
  EXPECT_TRUE(replaced->flush());
  EXPECT_TRUE(replaced->flush());  // a second flush has nothing left to do
  EXPECT_EQ(read_file(target), "second");
  EXPECT_THAT(entries_of(dir / "markers"), ElementsAre("chat.resume"));

  test::put_file(dir / "plain", "a file, not a folder", 0644);
  // Both refusals come from the placing itself, so the caller gets an error and no flush to run.
  auto refused = write_file_placed(dir / "plain/sub/x", std::string_view("x"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("(os error "));
  std::filesystem::create_directory(dir / "occupied");
  auto over_folder = write_file_placed(dir / "occupied", std::string_view("x"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().code(), std::errc::is_a_directory);
  // Neither refused write left a temporary behind, including the one that got as far as the
  // rename.
  EXPECT_THAT(entries_of(dir.path()), ElementsAre("markers", "occupied", "other", "plain"));
}

TEST(SaveFileAtomically, TemporaryFileIsATessarinSaveFile) {
  TempFolder dir;
  CreatedNames created(dir.path());

  ASSERT_TRUE(save_file_atomically(dir / "design.html", std::string_view("<html>")));

  const auto names = created.take();
  ASSERT_THAT(names, SizeIs(1));
  EXPECT_THAT(names[0], MatchesRegex(fmt::format(R"(\.tessarin-save-{}\.tmp)", test::uuid_v4_pattern)));
  // A real save name must pass both checks: the loose one on prefix and suffix, and the strict one
  // that also wants the UUID.
  EXPECT_TRUE(is_temp_save_file(names[0]));
  EXPECT_TRUE(is_save_temp_name(names[0]));
  EXPECT_EQ(read_file(dir / "design.html"), "<html>");
  EXPECT_THAT(entries_of(dir.path()), ElementsAre("design.html"));
}

TEST(SaveFileAtomically, TargetEndsWith0666LessTheUmask) {
  struct Case {
    mode_t mask;
    mode_t expected;
  };
  // The mode is 0666 with the mask's bits removed: 022 gives 0644 and 002 gives 0664. With mask 0
  // the old file's 0644 becomes 0666, so the mode is not taken from the file being replaced.
  for (const auto& c : {Case{022, 0644}, Case{077, 0600}, Case{002, 0664}, Case{0, 0666}}) {
    TempFolder dir;
    const ScopedUmask scoped(c.mask);
    const auto existing = dir / "export.svg";
    test::put_file(existing, "old", 0644);

    ASSERT_TRUE(save_file_atomically(existing, std::string_view("new")));
    EXPECT_EQ(read_file(existing), "new");
    EXPECT_EQ(mode_of(existing), c.expected) << "umask " << std::oct << c.mask;
  }
}

TEST(SaveFileAtomically, MissingFolderFailsWithNotFoundAndLeavesNothing) {
  TempFolder dir;

  // Unlike write_file_atomic, a save does not create the folder; it reports the missing one.
  const auto saved = save_file_atomically(dir / "missing/export.svg", std::string_view("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(saved.error().message(), "No such file or directory (os error 2)");
  EXPECT_THAT(entries_of(dir.path()), IsEmpty());
}

TEST(SaveFileAtomically, PathWithoutParentFolderFails) {
  // std::filesystem gives "/" as its own parent, so an empty parent path alone would not catch the
  // root. The error is plain text, without a system code in the message.
  for (const char* path : {"", "/"}) {
    const auto saved = save_file_atomically(path, std::string_view("x"));
    ASSERT_FALSE(saved) << '"' << path << '"';
    EXPECT_EQ(saved.error().message(), "no parent folder");
  }
}

TEST(SaveFileAtomically, FailedRenameRemovesTemporaryFile) {
  TempFolder dir;
  // The folder is there and can be written to, so the save gets as far as the rename before it
  // fails.
  std::filesystem::create_directories(dir / "occupied/child");

  const auto saved = save_file_atomically(dir / "occupied", std::string_view("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), std::errc::is_a_directory);
  EXPECT_THAT(entries_of(dir.path()), ElementsAre("occupied"));
}

TEST(IsTempSaveFile, LooksOnlyAtTheLastComponent) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Any text between prefix and suffix will do, even none. A trailing slash is ignored, but a file
  // inside a folder of that name does not count.
  for (const auto& c : {
           Case{".tessarin-save-0b9c2a4e-7f1d-4c3b-9a8e-1f2d3c4b5a69.tmp", true},
           Case{"docs/.tessarin-save-x.tmp", true},
           Case{"docs/.tessarin-save-x.tmp/", true},
           Case{".tessarin-save-.tmp", true},
           Case{".tessarin-save-x.tmp/inner.txt", false},
           Case{"docs/tessarin-save-x.tmp", false},
           Case{"docs/.tessarin-save-x.tmp.bak", false},
           Case{".state.json.tmp-42-0b9c2a4e-7f1d-4c3b-9a8e-1f2d3c4b5a69", false},
           Case{"", false},
           Case{"/", false},
           Case{"..", false},
       }) {
    EXPECT_EQ(is_temp_save_file(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(IsSaveTempName, OnlyTheNamesSavesMake) {
  struct Case {
    const char* name;
    bool expected;
  };
  // Here the middle must be a lower-case version 4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b, so b000 passes and 7a8e does not. The row with a hyphen moved to the
  // end still has 36 characters, so checking the length and the characters used would not be
  // enough. A name a person might choose, such as "keep", is therefore never taken for a leftover.
  for (const auto& c : {
           Case{".tessarin-save-0b9c2a4e-7f1d-4c3b-9a8e-1f2d3c4b5a69.tmp", true},
           Case{".tessarin-save-00000000-0000-4000-b000-000000000000.tmp", true},
           Case{".tessarin-save-keep.tmp", false},
           Case{".tessarin-save-notes.tmp", false},
           Case{".tessarin-save-.tmp", false},
           Case{".tessarin-save-0B9C2A4E-7F1D-4C3B-9A8E-1F2D3C4B5A69.tmp", false},  // upper case
           Case{".tessarin-save-0b9c2a4e-7f1d-1c3b-9a8e-1f2d3c4b5a69.tmp", false},  // version 1
           Case{".tessarin-save-0b9c2a4e-7f1d-4c3b-7a8e-1f2d3c4b5a69.tmp", false},  // another variant
           Case{".tessarin-save-0b9c2a4e7f1d-4c3b-9a8e-1f2d3c4b5a69-.tmp", false},
           Case{".tessarin-save-0b9c2a4e-7f1d-4c3b-9a8e-1f2d3c4b5a6.tmp", false},
           Case{".tessarin-save-0b9c2a4e-7f1d-4c3b-9a8e-1f2d3c4b5a69.tmp.bak", false},
           Case{"docs/.tessarin-save-0b9c2a4e-7f1d-4c3b-9a8e-1f2d3c4b5a69.tmp", false},  // not a bare name
       }) {
    EXPECT_EQ(is_save_temp_name(c.name), c.expected) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace tessarin::fs
