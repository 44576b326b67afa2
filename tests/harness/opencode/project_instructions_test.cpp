// What a chat's OpenCode without its project configuration is still told
// of its project: the engine's file holding the instruction text, added to
// the configuration it is given.
#include "harness/opencode/project_instructions.hpp"

#include <gtest/gtest.h>


namespace tessarin::harness::opencode {
namespace {

TEST(ProjectInstructions, AddedToTheUsersInstructionsOrRefusedWithTheirFault) {
  const std::vector<std::string> files{"/p/AGENTS.md"};
  EXPECT_EQ(*with_instructions(std::nullopt, files), R"({"instructions":["/p/AGENTS.md"]})");
  EXPECT_EQ(*with_instructions("  ", files), R"({"instructions":["/p/AGENTS.md"]})");
  EXPECT_EQ(*with_instructions(R"({"model":"m","instructions":["mine.md"]})", files),
            R"({"model":"m","instructions":["mine.md","/p/AGENTS.md"]})");
  EXPECT_EQ(with_instructions("[1]", files).error().text(),
            "harness protocol error: OPENCODE_CONFIG_CONTENT must be an object");
  EXPECT_EQ(with_instructions(R"({"instructions":"mine.md"})", files).error().text(),
            "harness protocol error: OPENCODE_CONFIG_CONTENT.instructions must be an array");
}

}  // namespace
}  // namespace tessarin::harness::opencode
