/*
 * Checks the parsing, ordering and printing of version numbers, and how a version is picked out of
 * a program's output. Parsing is strict and needs the whole text, while the output reader first
 * cuts the text into tokens and strips what surrounds them.
 */
#include <gtest/gtest.h>

#include "harness/discovery/semver.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness {
namespace {

TEST(SemVer, ParsesOnlyFullVersions) {
  auto v = SemVer::parse("1.22.333-alpha.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, "alpha.1");
  EXPECT_EQ(v->build, "build.7");
  EXPECT_EQ(v->to_string(), "1.22.333-alpha.1+build.7");
  // The refused texts cover missing or extra parts, leading zeros, empty identifiers and a
  // trailing space.
  for (auto bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "a.b.c", "1.2.3 ", ""})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

// Numeric identifiers compare as numbers, so beta.2 is below beta.11. Build metadata counts as
// well: 1.0.0 is below 1.0.0+build.1, although SemVer's own precedence ignores it.
TEST(SemVer, Precedence) {
  // Each version is lower than the next.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.0+build.1",    "1.0.0+build.2", "1.0.1",            "1.10.0",
                           "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_LT(*SemVer::parse(ordered[i]), *SemVer::parse(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  EXPECT_EQ(*SemVer::parse("1.0.0"), *SemVer::parse("1.0.0"));
}

// Leading lower-case v's are dropped, even two, but "V1.0.0" gives nothing. An invalid byte in one
// token does not spoil the next.
TEST(ParseVersionOutput, TokenRules) {
  struct Case {
    const char* output;
    const char* version;  // nullptr: no version
  };
  const Case cases[] = {
      {"tool v2.3.4 (build 5)", "2.3.4"}, {"version (1.0.0), ok", "1.0.0"}, {"vv1.0.0", "1.0.0"},
      {"version 1.2", nullptr},           {"V1.0.0", nullptr},             {"x\xff 3.4.5\n", "3.4.5"},
      {"1.0.0-beta.1+abc", "1.0.0-beta.1+abc"},
  };
  for (const auto& c : cases) {
    auto v = executable::parse_version_output(c.output);
    if (c.version == nullptr) EXPECT_FALSE(v) << c.output;
    else EXPECT_EQ(v ? v->to_string() : "none", c.version) << c.output;
  }
}

}  // namespace
}  // namespace tessarin::harness
