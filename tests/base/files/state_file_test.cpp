// load_state_file against the real file system: what is set aside, under
// which name, and what the caller gets back.
#include "base/fs/state_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"
#include "base/json/record.hpp"

namespace tessarin::fs {
namespace {

using test::TempFolder;
using ::testing::UnorderedElementsAre;

// The defaults differ from every value in the test files, so a check can tell a fresh default from
// a record that was read. Both members are required in the JSON, which is why a text with only a
// name is refused.
struct Settings {
  std::string name = "default";
  int count = 7;
};
TESSARIN_JSON_RECORD(Settings, "Settings", (name, "name", required), (count, "count", required));

TEST(LoadStateFile, AnUnusableFileIsSetAsideAndAFreshDefaultReturned) {
  struct Case {
    std::string label;
    std::optional<std::string> content;  // none: a folder in the file's place
    // True when the content could not be read at all, as with a folder; false when it was read but
    // did not parse.
    bool unreadable;
  };
  const Case cases[] = {
      {"not JSON", "{\"name\":", false},
      {"the wrong record", "{\"name\":\"x\"}", false},
      {"a repeated key", "{\"name\":\"x\",\"name\":\"y\",\"count\":1}", false},
      {"a folder", std::nullopt, true},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const auto path = dir / "settings.json";
    if (c.content) test::put_file(path, *c.content, 0600);
    else std::filesystem::create_directory(path);
    // An older copy is replaced (a folder cannot replace a file, so not for that one).
    if (c.content) test::put_file(dir / "settings.json.unreadable", "an older one", 0600);

    const auto loaded = load_state_file<Settings>(path);
    // The caller still gets a usable value, so found is what tells a default from a stored record.
    EXPECT_FALSE(loaded.found) << c.label;
    EXPECT_EQ(loaded.value.name, "default") << c.label;
    EXPECT_EQ(loaded.value.count, 7) << c.label;
    ASSERT_TRUE(loaded.set_aside) << c.label;
    EXPECT_EQ(loaded.set_aside->unreadable, c.unreadable) << c.label;
    EXPECT_FALSE(loaded.set_aside->reason.message().empty()) << c.label;
    // The new path is optional too, apart from the report itself, so it is checked before it is
    // dereferenced.
    ASSERT_TRUE(loaded.set_aside->aside) << c.label;
    EXPECT_EQ(*loaded.set_aside->aside, dir / "settings.json.unreadable") << c.label;
    // Nothing is left in the file's place.
    EXPECT_THAT(test::entries_of(dir.path()), UnorderedElementsAre("settings.json.unreadable")) << c.label;
    // The file set aside last wins: its text must have taken the place of the older copy.
    if (c.content) EXPECT_EQ(read_file(dir / "settings.json.unreadable"), *c.content) << c.label;
  }
}

TEST(LoadStateFile, AMissingFileIsTheDefaultAndAGoodOneItsRecord) {
  TempFolder dir;
  const auto missing = load_state_file<Settings>(dir / "settings.json");
  EXPECT_FALSE(missing.found);
  // A missing file is no fault, so nothing is reported as set aside.
  EXPECT_FALSE(missing.set_aside);
  EXPECT_EQ(missing.value.name, "default");
  // Loading does not write the default to disk, so the folder stays empty.
  EXPECT_TRUE(test::entries_of(dir.path()).empty());

  test::put_file(dir / "settings.json", R"({"name":"mine","count":3})", 0600);
  const auto good = load_state_file<Settings>(dir / "settings.json");
  EXPECT_TRUE(good.found);
  EXPECT_FALSE(good.set_aside);
  EXPECT_EQ(good.value.name, "mine");
  EXPECT_EQ(good.value.count, 3);
}

TEST(LoadStateFile, TheCallersParserAndSuffixAreUsed) {
  TempFolder dir;
  const auto path = dir / "marker.json";
  test::put_file(path, "anything", 0600);
  // The return type is spelled out because the two returns have different types. The parser fails
  // only for the exact text of the file, so its message in the report proves that it was handed
  // that text.
  const auto loaded = load_state_file<Settings>(path, ".corrupt", [](std::string_view text) -> Result<Settings> {
    if (text == "anything") return fail("not this one");
    return Settings{};
  });
  ASSERT_TRUE(loaded.set_aside);
  EXPECT_EQ(loaded.set_aside->reason.message(), "not this one");
  // The suffix is added to the full name, after .json, and does not replace the extension.
  EXPECT_EQ(*loaded.set_aside->aside, dir / "marker.json.corrupt");
  EXPECT_EQ(read_file(dir / "marker.json.corrupt"), "anything");
}

TEST(SetAside, AFailedRenameLeavesTheFileAndSaysWhy) {
  TempFolder dir;
  test::put_file(dir / "state.json", "x", 0600);
  // A folder that is not empty cannot be replaced by a file.
  std::filesystem::create_directory(dir / "state.json.unreadable");
  test::put_file(dir / "state.json.unreadable" / "inside", "y", 0600);
  const auto moved = set_aside(dir / "state.json", ".unreadable");
  ASSERT_FALSE(moved);
  // A rename of a file onto a folder fails with this code, and the original must stay readable
  // under its old name.
  EXPECT_EQ(moved.error().code(), std::errc::is_a_directory);
  EXPECT_EQ(read_file(dir / "state.json"), "x");

  const auto gone = set_aside(dir / "absent.json", ".unreadable");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), std::errc::no_such_file_or_directory);
  // This is the text of the code alone, without the number that the error's own message adds.
  EXPECT_EQ(gone.error().code().message(), "No such file or directory");
}

}  // namespace
}  // namespace tessarin::fs
