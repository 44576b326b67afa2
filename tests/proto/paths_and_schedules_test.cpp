/*
 * Checks small rules on text, times and schedules: which paths count as home or scratch, how a
 * scratch folder gets its dated name, what makes a Windows path absolute, and how clock times
 * parse. Inputs sit beside their expected results, often in a table walked by one loop that prints
 * the input when a row fails. The tests share no state, so they can run in any order. Their
 * instants come from fixed texts through `at`, so the machine's clock plays no part.
 */
#include "proto/paths_and_schedules.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/time/rfc3339.hpp"

namespace {

using namespace tessarin::proto;
using tessarin::Timestamp;

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
Timestamp at(std::string_view text) { return *tessarin::parse_rfc3339(text); }

TEST(HomeAndScratch, Paths) {
  EXPECT_TRUE(is_home_path("  ~/  "));
  EXPECT_TRUE(is_home_path(""));
  EXPECT_TRUE(is_home_path("~"));
  EXPECT_FALSE(is_home_path("~/code"));
  // A scratch path needs exactly one non-empty name after the prefix, once outer whitespace is
  // ignored. Either kind of slash inside that name refuses it.
  EXPECT_TRUE(is_scratch_path("~/.tessarin/scratch/2026-12-16-abc"));
  EXPECT_TRUE(is_scratch_path(" ~/.tessarin/scratch/x\n"));
  EXPECT_FALSE(is_scratch_path("~/.tessarin/scratch/"));
  EXPECT_FALSE(is_scratch_path("~/.tessarin/scratch"));
  EXPECT_FALSE(is_scratch_path("~/.tessarin/scratch/a/b"));
  EXPECT_FALSE(is_scratch_path("~/.tessarin/scratch/a\\b"));
}

TEST(DatedSlugs, LastEightLettersAndDigits) {
  const Timestamp day = at("2026-12-16T23:59:59.999Z");
  // Only letters and digits count, in lowercase, and the last eight are used: `fixloginbug42`
  // gives `ginbug42`.
  EXPECT_EQ(dated_slug("Fix login bug #42", day), "~/.tessarin/scratch/2026-12-16-ginbug42");
  // With no letter or digit to use, the hyphen before the name goes too.
  EXPECT_EQ(dated_slug("— ✓ —", day), "~/.tessarin/scratch/2026-12-16");
  EXPECT_EQ(dated_slug("Ab", day), "~/.tessarin/scratch/2026-12-16-ab");
  // The date is the UTC one: midnight on the 17th at +01:00 is 23:00 on the 16th.
  EXPECT_EQ(dated_slug("x", at("2026-12-17T00:00:00+01:00")), "~/.tessarin/scratch/2026-12-16-x");
}

TEST(WindowsPaths, AbsoluteRoots) {
  using windows_path::AbsoluteRoot;
  struct Case {
    std::string path;
    std::optional<AbsoluteRoot> expected;
  };
  // The number is 3 for a drive root and 7 for one behind the four-character `\\?\` prefix, the
  // length of the root in both; network shares get 0. A share needs a server and a share name, and
  // a drive needs a separator after its colon. Forward slashes come back as backslashes.
  const Case cases[] = {
      {"C:/Users/me", AbsoluteRoot{"C:\\Users\\me", 3}},
      {"d:\\", AbsoluteRoot{"d:\\", 3}},
      {"\\\\server\\share\\dir", AbsoluteRoot{"\\\\server\\share\\dir", 0}},
      {"//server/share", AbsoluteRoot{"\\\\server\\share", 0}},
      {"\\\\server", std::nullopt},
      {"\\\\server\\", std::nullopt},
      {"\\\\", std::nullopt},
      {"\\\\?\\C:\\x", AbsoluteRoot{"\\\\?\\C:\\x", 7}},
      {"\\\\?\\x", std::nullopt},
      {"\\\\?\\UNC\\srv\\share", AbsoluteRoot{"\\\\?\\UNC\\srv\\share", 0}},
      {"\\\\?\\unc\\srv\\share\\more", AbsoluteRoot{"\\\\?\\unc\\srv\\share\\more", 0}},
      {"\\\\?\\UNC\\srv", std::nullopt},
      {"C:", std::nullopt},
      {"C:name", std::nullopt},
      {"\\dir", std::nullopt},
      {"dir\\file", std::nullopt},
      {"1:\\x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_path::absolute_root(c.path), c.expected) << c.path;
}

TEST(Horizon, ThirtyFiveDays) {
  const Timestamp b = at("2026-01-01T00:00:00Z");
  // The window leaves out its start and includes its end; a step of one nanosecond shows both
  // edges.
  EXPECT_FALSE(within_35_days(b, b));
  EXPECT_FALSE(within_35_days(b - std::chrono::seconds(1), b));
  EXPECT_TRUE(within_35_days(b + std::chrono::nanoseconds(1), b));
  EXPECT_TRUE(within_35_days(b + std::chrono::days(35), b));
  EXPECT_FALSE(within_35_days(b + std::chrono::days(35) + std::chrono::nanoseconds(1), b));
}

TEST(ProjectNames, NameOrFolder) {
  EXPECT_EQ(name_or_folder_name(std::nullopt, "/home/me/proj/"), "proj");
  EXPECT_EQ(name_or_folder_name("  ", "C:\\work\\app"), "app");
  // Trimming only decides whether a name is blank; a name that is used keeps its spaces.
  EXPECT_EQ(name_or_folder_name(" My App ", "/x"), " My App ");
  // The root has no last component to take, so the path itself is returned.
  EXPECT_EQ(name_or_folder_name(std::nullopt, "/"), "/");
  EXPECT_EQ(name_or_folder_name(std::nullopt, "plain"), "plain");
  EXPECT_EQ(name_or_folder_name(std::nullopt, "a/b\\c//"), "c");
}

TEST(ClockTimes, Parsing) {
  struct Good {
    std::string text;
    ClockTime expected;
  };
  const Good good[] = {{"9:05", {9, 5}}, {"  23:59 ", {23, 59}}, {"12:5", {12, 5}}, {"+7:+08", {7, 8}}, {"00:00", {0, 0}}};
  for (const auto& g : good) {
    auto parsed = parse_clock_time(g.text);
    ASSERT_TRUE(parsed.has_value()) << g.text;
    EXPECT_EQ(*parsed, g.expected) << g.text;
  }
  struct Bad {
    std::string text;
    std::string error;
  };
  // The message quotes the text as given, with outer spaces kept and quotes, backslashes and
  // newlines escaped. The twenty-digit hour does not fit in 64 bits and gets the same error as 24.
  const Bad bad[] = {
      {"24:00", "\"24:00\" is not a time (HH:MM)"},
      {"12:60", "\"12:60\" is not a time (HH:MM)"},
      {"1200", "\"1200\" is not a time (HH:MM)"},
      {"-1:00", "\"-1:00\" is not a time (HH:MM)"},
      {"12:3a", "\"12:3a\" is not a time (HH:MM)"},
      {" 9:", "\" 9:\" is not a time (HH:MM)"},
      {"a\"b\\\n", "\"a\\\"b\\\\\\n\" is not a time (HH:MM)"},
      {"99999999999999999999:00", "\"99999999999999999999:00\" is not a time (HH:MM)"},
  };
  for (const auto& b : bad) {
    auto parsed = parse_clock_time(b.text);
    ASSERT_FALSE(parsed.has_value()) << b.text;
    EXPECT_EQ(parsed.error().message(), b.error);
  }
}

TEST(Schedules, CronConversionsAndDefaults) {
  const std::uint8_t week[] = {0, 1, 2, 3, 4, 5, 6};
  // Input days count from Monday as 0, while cron counts from Sunday as 0, so each day moves up by
  // one and 6 wraps to 0.
  EXPECT_EQ(schedule::weekdays_to_cron(week), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0}));
  const std::uint8_t numbers[] = {0, 9, 30};
  EXPECT_EQ(schedule::numbers_to_strings(numbers), (std::vector<std::string>{"0", "9", "30"}));
  EXPECT_EQ(schedule::default_time_zone, "UTC");
  auto filters = automations::default_pr_filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].field, "authorAssociation");
  EXPECT_EQ(filters[0].value, (std::vector<std::string>{"OWNER", "MEMBER", "COLLABORATOR"}));
}

TEST(Automations, FindByNameIsExact) {
  struct Named {
    std::string name;
    int id;
  };
  // The repeated name shows that the first match wins; the ids tell the two entries apart.
  const std::vector<Named> list{{"Nightly", 1}, {"nightly", 2}, {"Nightly", 3}};
  EXPECT_EQ(automations::find_by_name<Named>(list, "Nightly")->id, 1);
  EXPECT_EQ(automations::find_by_name<Named>(list, "nightly")->id, 2);
  EXPECT_EQ(automations::find_by_name<Named>(list, "Nightly "), nullptr);
}

}  // namespace
