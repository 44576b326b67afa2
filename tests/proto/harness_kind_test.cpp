/*
 * Checks that the id, display name, enum value and JSON form of each harness kind agree, going
 * through the kinds in value order, and that a display name is not accepted where an id is needed.
 */
#include "proto/harness_kind.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"

namespace {

using namespace tessarin::proto;
namespace json = tessarin::json;

TEST(HarnessKind, IdsAndDisplayNamesInValueOrder) {
  // A row's position must equal the enum value. The loop below indexes this table by the kinds'
  // list, so a new kind needs a row here too.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"claude-code", "ClaudeCode"}, {"codex", "Codex"},     {"cursor", "Cursor"}, {"devin", "Devin"},
      {"grok", "Grok"},              {"hermes", "Hermes"},   {"pi", "Pi"},         {"opencode", "Opencode"},
      {"antigravity", "Antigravity"}, {"mock", "Mock"}};
  for (std::size_t i = 0; i < all_harness_kinds.size(); ++i) {
    HarnessKind kind = all_harness_kinds[i];
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ(harness_id(kind), expected[i].first);
    EXPECT_EQ(harness_display_name(kind), expected[i].second);
    EXPECT_EQ(harness_from_id(expected[i].first), kind);
    EXPECT_EQ(harness_from_name(expected[i].first), kind);
    // The JSON writer and reader use the id.
    EXPECT_EQ(json::write(kind), "\"" + std::string(expected[i].first) + "\"");
    EXPECT_EQ(json::read<HarnessKind>(std::string_view(json::write(kind))), kind);
  }
}

TEST(HarnessKind, UnknownIds) {
  EXPECT_EQ(harness_from_id("Codex"), std::nullopt);
  EXPECT_EQ(harness_from_id(""), std::nullopt);
  // Despite its name this lookup takes ids, like harness_from_id. The difference is in failure: it
  // returns an error listing the accepted ids instead of nullopt.
  auto strict = harness_from_name("Codex");
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(),
            "unknown variant `Codex`, expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, "
            "`pi`, `opencode`, `antigravity`, `mock`");
}

}  // namespace
