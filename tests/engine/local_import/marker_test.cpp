// The local-import marker: which files read as which entries (and which are
// moved aside as corrupt), the rewrite's form, and a rewrite that fails.
#include "engine/local_import/marker.hpp"

#include "support.hpp"
#include "support/log_capture.hpp"

namespace tessarin::engine::local_import::testing {
namespace {

// Writes marker files by hand and checks how they are read, rewritten and used to find the
// imported uploads. This entry for org-1 and user-1 is the one most tests look up or replace.
// read_marker and record_import are called with marker_lock already held, while imported_before
// and imported_uploads_root are called without it, which is why some locks sit in a block of their
// own.
const std::string entry_line =
    R"({"orgId":"org-1","userId":"user-1","importedAtMs":5,"importedChats":2,"importedSpaces":1})";

TEST(LocalImportMarker, ReadsWhatItAcceptsAndMovesACorruptFileAside) {
  struct Case {
    std::string name;
    std::string content;
    bool imported;  // org-1 / user-1 has an entry
    // Whether the file keeps its name or is renamed with ".corrupt" added.
    enum { Kept, MovedAside } file;
  };
  // In the array forms fields go by position: the outer array is the marker with imports as its
  // first field, and an entry lists orgId, userId, importedAtMs, importedChats and importedSpaces.
  // An empty array thus reads like an object without imports, while an entry of four lacks its
  // last field and is corrupt. Bytes that are not UTF-8 give no entry either, but that file is not
  // moved.
  const std::vector<Case> cases{
      {"an object with surrounding white space", std::string(" \n\t") + R"({"imports":[)" + entry_line + "]}\r\n", true, Case::Kept},
      {"no imports key", "{}", false, Case::Kept},
      {"an unknown key at both levels",
       R"({"v":1,"imports":[{"orgId":"org-1","userId":"user-1","importedAtMs":5,"importedChats":2,)"
       R"("importedSpaces":1,"extra":true}]})",
       true, Case::Kept},
      {"the array forms", R"([[["org-1","user-1",5,2,1]]])", true, Case::Kept},
      {"an empty array", "[]", false, Case::Kept},
      {"the same user in another organisation",
       R"({"imports":[{"orgId":"org-2","userId":"user-1","importedAtMs":5,"importedChats":2,"importedSpaces":1}]})",
       false, Case::Kept},
      {"bytes that are not UTF-8", "{\"imports\":[\xff]}", false, Case::Kept},
      {"not JSON", "not json", false, Case::MovedAside},
      {"an entry without importedSpaces",
       R"({"imports":[{"orgId":"org-1","userId":"user-1","importedAtMs":5,"importedChats":2}]})", false,
       Case::MovedAside},
      {"a repeated key", R"({"imports":[],"imports":[]})", false, Case::MovedAside},
      {"an entry array of four", R"({"imports":[["org-1","user-1",5,2]]})", false, Case::MovedAside},
      {"something after the value", "{} {}", false, Case::MovedAside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "local-import.json", c.content);
    // The log capture is shared by the whole process, so lines from the case before must not be
    // counted.
    test::LogCapture::instance().clear();
    // This read is what moves a corrupt file, so it has to come before the checks of the folder.
    EXPECT_EQ(imported_before(dir.path(), "org-1", "user-1"), c.imported);
    const bool aside = c.file == Case::MovedAside;
    EXPECT_EQ(std::filesystem::exists(dir / "local-import.json"), !aside);
    EXPECT_EQ(std::filesystem::exists(dir / "local-import.json.corrupt"), aside);
    EXPECT_EQ(test::LogCapture::instance().lines_with("local-import marker is corrupt; moving it aside").size(),
              aside ? 1u : 0u);
  }
}

TEST(LocalImportMarker, AnImportReplacesItsAccountsEntryAndKeepsTheOthersInOrder) {
  TempDir dir;
  // A missing marker simply means that nothing was imported.
  EXPECT_FALSE(imported_before(dir.path(), "org-1", "user-1"));
  write_text(dir / "local-import.json",
             R"({"imports":[{"orgId":"org-0","userId":"u","importedAtMs":1,"importedChats":1,"importedSpaces":1},)" +
                 entry_line +
                 R"(,{"orgId":"org-9","userId":"u","importedAtMs":3,"importedChats":3,"importedSpaces":3}],"x":1})");
  {
    std::lock_guard lock(marker_lock());
    // The counts 7 and 4 differ from the 2 and 1 in the old entry, so a replaced entry can be told
    // from a kept one.
    ASSERT_TRUE(record_import(dir.path(), "org-1", "user-1", 7, 4));
  }
  const auto text = test::read_file(dir / "local-import.json");
  // Pretty-printed, two spaces a level, the extra key gone, no final line feed.
  const auto entry = [](std::string org, std::string at, std::string n, std::string m) {
    return "    {\n      \"orgId\": \"" + org + "\",\n      \"userId\": \"" + (org == "org-1" ? "user-1" : "u") +
           "\",\n      \"importedAtMs\": " + at + ",\n      \"importedChats\": " + n +
           ",\n      \"importedSpaces\": " + m + "\n    }";
  };
  std::lock_guard lock(marker_lock());
  auto marker = read_marker(dir.path());
  // Still three entries: the old one for org-1 is dropped and the new one goes to the end, giving
  // org-0, org-9, org-1.
  ASSERT_EQ(marker.imports.size(), 3u);
  // The time comes from the clock during the rewrite, so it is read back and put into the expected
  // text.
  const auto at = std::to_string(marker.imports[2].imported_at_ms);
  // Also shows that the unit is milliseconds; a time in seconds would be a thousand times smaller.
  EXPECT_GT(marker.imports[2].imported_at_ms, 1'700'000'000'000);
  EXPECT_EQ(text, "{\n  \"imports\": [\n" + entry("org-0", "1", "1", "1") + ",\n" + entry("org-9", "3", "3", "3") +
                      ",\n" + entry("org-1", at, "7", "4") + "\n  ]\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "local-import.json.tmp"));
}

TEST(LocalImportMarker, AFailedRewriteLeavesTheOldMarker) {
  TempDir dir;
  write_text(dir / "local-import.json", R"({"imports":[)" + entry_line + "]}");
  {
    // A rewrite killed earlier left its temporary file: it is reused.
    write_text(dir / "local-import.json.tmp", "half");
    std::lock_guard lock(marker_lock());
    ASSERT_TRUE(record_import(dir.path(), "org-2", "user-2", 1, 1));
  }
  EXPECT_TRUE(imported_before(dir.path(), "org-2", "user-2"));
  // Taken after org-2 was added, so the failed rewrite must leave both entries.
  const auto before = test::read_file(dir / "local-import.json");
  // This works only because the successful rewrite left no temporary file behind; the directory
  // then blocks the next write.
  std::filesystem::create_directory(dir / "local-import.json.tmp");
  std::lock_guard lock(marker_lock());
  auto failed = record_import(dir.path(), "org-3", "user-3", 1, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "marker write: Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(dir / "local-import.json"), before);
  // The data folder is not created for the marker: a missing one is an error.
  auto missing = record_import(dir / "no-such-folder", "org-3", "user-3", 1, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "marker write: No such file or directory (os error 2)");
}

TEST(LocalImportMarker, TheOpenKeepsTheImportedUploadsReadableOnlyForTheAccountThatImported) {
  TempDir dir;
  const auto uploads = dir / "profiles" / "local" / "uploads";
  // A root needs both an entry for this account and an existing uploads folder; the steps below
  // add them one at a time.
  EXPECT_EQ(imported_uploads_root(dir.path(), "org-1", "user-1"), std::nullopt);
  write_text(dir / "local-import.json", R"({"imports":[)" + entry_line + "]}");
  EXPECT_EQ(imported_uploads_root(dir.path(), "org-1", "user-1"), std::nullopt);  // no folder
  std::filesystem::create_directories(uploads);
  EXPECT_EQ(imported_uploads_root(dir.path(), "org-1", "user-1"), uploads);
  EXPECT_EQ(imported_uploads_root(dir.path(), "org-1", "user-2"), std::nullopt);
  // A corrupt marker is nobody's, and stays where it is.
  write_text(dir / "local-import.json", "{");
  EXPECT_EQ(imported_uploads_root(dir.path(), "org-1", "user-1"), std::nullopt);
  // imported_before would have renamed such a file, whereas this lookup leaves the folder
  // unchanged.
  EXPECT_TRUE(std::filesystem::exists(dir / "local-import.json"));
}

}  // namespace
}  // namespace tessarin::engine::local_import::testing
