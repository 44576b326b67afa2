// Version texts as agent programs and registries print them: what counts as
// a version, which token of a line is one, and which of two is newer.
#include <gtest/gtest.h>

#include "engine/agent_updates/version_text.hpp"

namespace tessarin::engine::agent_updates {
namespace {

TEST(VersionText, Cores) {
  using Core = std::vector<std::uint64_t>;
  const struct {
    std::string_view text;
    std::optional<Core> core;
  } cases[] = {
      {"1.2.3", Core{1, 2, 3}},
      {"  vv1.2-beta+x ", Core{1, 2}},
      {"1.2+build.5", Core{1, 2}},
      {"10000000000000000.1", Core{10000000000000000ULL, 1}},
      {"18446744073709551615.0", Core{18446744073709551615ULL, 0}},
      {"18446744073709551616.0", std::nullopt},
      {"7", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1..2", std::nullopt},
      {"+1.2", std::nullopt},  // the core ends at the first "+"
      {"V1.2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_core(c.text), c.core) << c.text;
}

TEST(VersionText, PrereleaseTags) {
  const struct {
    std::string_view text;
    std::optional<std::string> tag;
  } cases[] = {
      {"1.2.3-rc1", "rc1"},       {"1.2.3-Beta.2", "Beta.2"}, {"v1.2.3-nightly.20240101+abc", "nightly.20240101"},
      {"1.2.3-1", std::nullopt},  {"1.2.3-x-beta", std::nullopt}, {"1.2.3+beta", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prerelease_tag(c.text), c.tag) << c.text;
}

TEST(VersionText, FirstVersionToken) {
  const struct {
    std::string_view text;
    std::optional<std::string> token;
  } cases[] = {
      {"2.0.14 (Claude Code)", "2.0.14"},
      {"codex-cli 0.46.0", "0.46.0"},
      {"grok v1.2.3-beta.1\n", "1.2.3-beta.1"},
      {"build 7 of it", std::nullopt},
      {"version: v0.9+meta, next 1.0", "0.9+meta"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_version_token(c.text), c.token) << c.text;
}

TEST(VersionText, Newer) {
  const struct {
    std::string_view a, b;
    bool a_newer, b_newer;
  } cases[] = {
      {"1.2", "1.2.0", false, false},
      {"v1.2.3", "1.2.3", false, false},
      {"1.2.3+build.5", "1.2.3", false, false},
      {"1.2.3", "1.2.3-beta", true, false},
      {"1.2.3-1", "1.2.3", false, false},
      {"2.0.0-beta.10", "2.0.0-beta.2", true, false},
      {"2.0.0-beta.x", "2.0.0-beta.2", true, false},
      {"2.0.0-beta.2.1", "2.0.0-beta.2", true, false},
      {"2.0.0-rc.1", "2.0.0-beta.9", true, false},
      {"2.0.0-beta", "2.0.0-Beta", true, false},  // tags compare by their bytes
      {"1.10.0", "1.9.9", true, false},
      {"1.2.x", "1.2.0", false, false},
      {"2.0.0-rc.1", "2.0.0-rc.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_is_newer(c.a, c.b), c.a_newer) << c.a << " vs " << c.b;
    EXPECT_EQ(version_is_newer(c.b, c.a), c.b_newer) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
