// replace_file against the real file system: the mode the new file ends
// with, how its temporary file is named and reused, and where a failure
// stopped.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"

namespace tessarin::fs {
namespace {

using test::TempFolder;
using ::testing::ElementsAre;

TEST(ReplaceFile, TheNewFileEndsWithTheAskedModeWhateverItReplaced) {
  struct Case {
    mode_t mode;
    // When this is set the umask is taken off the asked mode, as for an ordinary new file: 0666
    // under 027 becomes 0640. Otherwise the asked mode is the final one.
    bool umask_applies;
    std::string temp_name;
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {
      {0755, false, ".hook.tmp", 077, 0755},  // exact: the umask cannot narrow it
      {0600, false, ".tmpXXXXXX", 022, 0600},
      {0755, false, ".tmpXXXXXX", 077, 0755},  // a pattern's file is widened from mkostemp's 0600
      {0666, true, "marker.tmp", 022, 0644},
      {0666, true, "marker.tmp", 027, 0640},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    // The old file is read-only, and 0400 is wanted by none of the cases, so a mode carried over
    // from the target would show. Replacing it still works because a rename needs write permission
    // on the folder, not on the file.
    test::put_file(dir / "target", "old", 0400);
    test::ScopedUmask mask(c.umask);
    const auto written =
        replace_file(dir / "target", "new", {.mode = c.mode, .umask_applies = c.umask_applies, .temp_name = c.temp_name});
    ASSERT_TRUE(written) << c.temp_name << ": " << written.error().error.message();
    EXPECT_EQ(read_file(dir / "target"), "new") << c.temp_name;
    EXPECT_EQ(test::mode_of(dir / "target"), c.want) << std::oct << c.mode << " umask " << c.umask;
    // The target must be the only entry, which proves that the temporary file was renamed and not
    // copied and left behind.
    EXPECT_THAT(test::entries_of(dir.path()), ElementsAre("target")) << c.temp_name;
  }
}

TEST(ReplaceFile, APatternNameGetsRandomLettersEachTime) {
  TempFolder dir;
  // This has to exist before the first replacement, because each temporary file is gone again by
  // the time replace_file returns.
  test::CreatedNames created(dir.path());
  ASSERT_TRUE(replace_file(dir / "hook", "a", {.mode = 0755, .temp_name = ".tmpXXXXXX"}));
  ASSERT_TRUE(replace_file(dir / "hook", "b", {.mode = 0755, .temp_name = ".tmpXXXXXX"}));
  const auto names = created.take();
  ASSERT_EQ(names.size(), 2u);
  // The six X characters are replaced by letters or digits and the rest of the pattern stays
  // literal.
  for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.tmp[A-Za-z0-9]{6})"))) << name;
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(read_file(dir / "hook"), "b");
}

TEST(ReplaceFile, ALeftoverTemporaryFileIsReusedOnlyWhenAsked) {
  TempFolder dir;
  test::put_file(dir / "marker", "old", 0644);
  test::put_file(dir / "marker.tmp", "a killed writer's half", 0644);

  // Without reuse_temp an existing temporary name stops the call at its first step, so neither the
  // target nor the leftover is touched.
  const auto refused = replace_file(dir / "marker", "new", {.temp_name = "marker.tmp"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, ReplaceStep::create);
  EXPECT_EQ(refused.error().error.code(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "marker"), "old");
  EXPECT_EQ(read_file(dir / "marker.tmp"), "a killed writer's half");

  ASSERT_TRUE(replace_file(dir / "marker", "new", {.temp_name = "marker.tmp", .reuse_temp = true}));
  EXPECT_EQ(read_file(dir / "marker"), "new");
  // The leftover has become the target through the rename, so just one entry remains.
  EXPECT_THAT(test::entries_of(dir.path()), ElementsAre("marker"));
}

TEST(ReplaceFile, FailuresNameTheirStepAndLeaveTheTargetAsItWas) {
  TempFolder dir;
  // A non-empty folder in the target's place fails the rename.
  std::filesystem::create_directory(dir / "occupied");
  test::put_file(dir / "occupied" / "inside", "keep me", 0644);
  const auto renamed = replace_file(dir / "occupied", "new", {.temp_name = ".tmpXXXXXX"});
  ASSERT_FALSE(renamed);
  // Writing the temporary file succeeded, so the failure comes only at the last step.
  EXPECT_EQ(renamed.error().step, ReplaceStep::rename);
  EXPECT_EQ(renamed.error().error.message(), "Is a directory (os error 21)");
  // The error still names the temporary file, which lies beside its target, although the listing
  // below shows that it was removed.
  EXPECT_EQ(renamed.error().temp.parent_path(), dir.path());
  EXPECT_TRUE(renamed.error().temp.filename().string().starts_with(".tmp"));
  EXPECT_THAT(test::entries_of(dir.path()), ElementsAre("occupied"));
  EXPECT_EQ(read_file(dir / "occupied" / "inside"), "keep me");

  // The folder must exist: nothing is created.
  const auto missing = replace_file(dir / "absent" / "file", "new", {.temp_name = "file.tmp"});
  ASSERT_FALSE(missing);
  // The temporary file goes in the target's folder, so a missing folder already fails the create
  // step.
  EXPECT_EQ(missing.error().step, ReplaceStep::create);
  EXPECT_EQ(missing.error().error.code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));

  // The temporary name has to be a plain name in the target's folder. An empty name, the two dot
  // names and a name with a slash are all refused.
  for (const std::string bad : {"", ".", "..", "sub/name"}) {
    const auto invalid = replace_file(dir / "target", "new", {.temp_name = bad});
    ASSERT_FALSE(invalid) << bad;
    EXPECT_EQ(invalid.error().step, ReplaceStep::create) << bad;
    EXPECT_EQ(invalid.error().error.message(), "invalid temporary file name") << bad;
  }
  // None of the refused names created the target or left a file of its own.
  EXPECT_THAT(test::entries_of(dir.path()), ElementsAre("occupied"));
}

}  // namespace
}  // namespace tessarin::fs
