// Reading variables: unset, empty and non-UTF-8 values, from the process and
// from a test's stand-in; the data-home folder they name.
#include "base/env/environment.hpp"
#include "base/env/data_home.hpp"
#include "base/env/millis.hpp"

#include <cstdint>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessarin::env {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;

// Both forms must answer alike for the same variables.
void expect_rules(const Environment& vars) {
  // An ordinary UTF-8 value is where the three readers agree; the groups below show where they
  // part.
  EXPECT_EQ(vars.raw("TESSARIN_ENV_TEST_SET"), "value");
  EXPECT_EQ(vars.text("TESSARIN_ENV_TEST_SET"), "value");
  EXPECT_EQ(vars.non_empty("TESSARIN_ENV_TEST_SET"), "value");

  // Empty still counts as set for raw and text. Only non_empty turns it into nullopt, so its
  // callers can treat empty and unset alike.
  EXPECT_EQ(vars.raw("TESSARIN_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(vars.text("TESSARIN_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(vars.non_empty("TESSARIN_ENV_TEST_EMPTY"), std::nullopt);

  // The byte 0xff never occurs in UTF-8, so text refuses the value. non_empty tests for emptiness
  // alone and hands the bytes back unchanged.
  EXPECT_EQ(vars.raw("TESSARIN_ENV_TEST_BYTES"), "ab\xff");
  EXPECT_EQ(vars.text("TESSARIN_ENV_TEST_BYTES"), std::nullopt) << "not UTF-8";
  EXPECT_EQ(vars.non_empty("TESSARIN_ENV_TEST_BYTES"), "ab\xff");

  EXPECT_EQ(vars.raw("TESSARIN_ENV_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(vars.text("TESSARIN_ENV_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(vars.non_empty("TESSARIN_ENV_TEST_UNSET"), std::nullopt);
}

TEST(Environment, StandInFollowsTheRules) {
  const auto vars = Environment::from({{"TESSARIN_ENV_TEST_SET", "value"},
                                       {"TESSARIN_ENV_TEST_EMPTY", ""},
                                       {"TESSARIN_ENV_TEST_BYTES", "ab\xff"}});
  expect_rules(vars);
  // ElementsAre also checks order: the entries come back sorted by name, not in the order given
  // above.
  EXPECT_THAT(vars.entries(), ElementsAre(Pair("TESSARIN_ENV_TEST_BYTES", "ab\xff"), Pair("TESSARIN_ENV_TEST_EMPTY", ""),
                                          Pair("TESSARIN_ENV_TEST_SET", "value")));
}

TEST(Environment, ProcessFollowsTheSameRules) {
  ::setenv("TESSARIN_ENV_TEST_SET", "value", 1);
  ::setenv("TESSARIN_ENV_TEST_EMPTY", "", 1);
  ::setenv("TESSARIN_ENV_TEST_BYTES", "ab\xff", 1);
  ::setenv("TESSARIN_ENV_TEST_EQUALS", "a=b", 1);
  ::unsetenv("TESSARIN_ENV_TEST_UNSET");
  const auto vars = Environment::from_process();
  expect_rules(vars);
  // Contains is used because the process has variables of its own. Splitting EQUALS=a=b at the
  // last = would give the value "b" and a name ending in "=a".
  EXPECT_THAT(vars.entries(), Contains(Pair("TESSARIN_ENV_TEST_EQUALS", "a=b"))) << "split at the first =";
  EXPECT_THAT(vars.entries(), Contains(Pair("TESSARIN_ENV_TEST_EMPTY", "")));
  for (const auto* name : {"TESSARIN_ENV_TEST_SET", "TESSARIN_ENV_TEST_EMPTY", "TESSARIN_ENV_TEST_BYTES",
                           "TESSARIN_ENV_TEST_EQUALS"})
    ::unsetenv(name);
  // The same object answered "value" before the unsetenv, so a cached copy would fail here.
  EXPECT_EQ(vars.raw("TESSARIN_ENV_TEST_SET"), std::nullopt) << "the process form reads at each call";
}

TEST(Environment, PositiveMillisTakesOnlyAWholeNumberAboveZero) {
  // The text must be digits from end to end: a plus sign, a leading space or a unit is refused.
  // The twenty-digit number is above the int64 maximum of about 9.2e18 and gives nullopt, not a
  // clamped or wrapped value.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"250", 250}, {"1", 1}, {"0", std::nullopt}, {"-5", std::nullopt}, {"+5", std::nullopt},
      {"", std::nullopt}, {"12ms", std::nullopt}, {" 12", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto vars = Environment::from({{"TESSARIN_ENV_TEST_MS", text}});
    const auto got = positive_millis(vars, "TESSARIN_ENV_TEST_MS");
    if (want) {
      EXPECT_EQ(got, std::chrono::milliseconds(*want)) << text;
    } else {
      EXPECT_EQ(got, std::nullopt) << text;
    }
  }
  // An absent variable gives the same answer as a malformed one.
  EXPECT_EQ(positive_millis(Environment::from({}), "TESSARIN_ENV_TEST_MS"), std::nullopt);
}

TEST(EnvFolders, DataHome) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // An empty XDG_DATA_HOME falls back to the home folder just as an unset one does. A relative
  // value is passed through as it stands, without being joined to /home/u.
  const Case cases[] = {
      {{}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", "/data"}}, "/data"},
      {{{"XDG_DATA_HOME", "rel/data"}}, "rel/data"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(data_home_dir(Environment::from(c.vars), "/home/u").string(), c.expected) << c.expected;
}

}  // namespace
}  // namespace tessarin::env
