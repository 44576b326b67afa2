// The read guard a chat's OpenCode is given: named as a file plugin beside
// the user's own plugins, its text importing only built-in modules (a file
// plugin that imports no package is loaded with nothing installed).
#include "harness/opencode/read_guard.hpp"

#include <gtest/gtest.h>

namespace tessarin::harness::opencode {
namespace {

TEST(ReadGuard, AddedToTheUsersPluginsOrRefusedWithTheirFault) {
  EXPECT_EQ(*with_read_guard(std::nullopt, "/d/tmp/guard 1.js"), R"({"plugin":["file:///d/tmp/guard%201.js"]})");
  EXPECT_EQ(*with_read_guard(R"({"model":"m","plugin":["mine"]})", "/g.js"),
            R"({"model":"m","plugin":["mine","file:///g.js"]})");
  EXPECT_EQ(with_read_guard(R"({"plugin":"mine"})", "/g.js").error().text(),
            "harness protocol error: OPENCODE_CONFIG_CONTENT.plugin must be an array");
  for (auto at = read_guard_text().find("import "); at != std::string_view::npos;
       at = read_guard_text().find("import ", at + 1)) {
    const auto line = read_guard_text().substr(at, read_guard_text().find('\n', at) - at);
    if (line.find(" from ") == std::string_view::npos) continue;  // a comment's word
    EXPECT_NE(line.find("from \"node:"), std::string_view::npos) << line;
  }
  EXPECT_NE(read_guard_text().find("export default"), std::string_view::npos);
}

}  // namespace
}  // namespace tessarin::harness::opencode
