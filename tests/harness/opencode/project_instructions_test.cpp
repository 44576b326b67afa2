// What a chat's OpenCode without its project configuration is still told
// of its project: the instruction files OpenCode would find on its own, by
// path, added to the configuration it is given.
#include "harness/opencode/project_instructions.hpp"

#include <gtest/gtest.h>

#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::opencode {
namespace {

TEST(ProjectInstructions, TheNearestFilesUpToTheCheckoutsTopLevelAgentsFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // written below the folder, "-" for a folder
    std::string cwd;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"one file", {"repo/.git/-", "repo/AGENTS.md"}, "repo", {"repo/AGENTS.md"}},
      {"each folder up to the top level",
       {"repo/.git/-", "repo/AGENTS.md", "repo/app/AGENTS.md", "repo/app/src/-"},
       "repo/app/src",
       {"repo/app/AGENTS.md", "repo/AGENTS.md"}},
      {"CLAUDE.md where no AGENTS.md is", {"repo/.git/-", "repo/CLAUDE.md"}, "repo", {"repo/CLAUDE.md"}},
      {"AGENTS.md before CLAUDE.md", {"repo/.git/-", "repo/CLAUDE.md", "repo/app/AGENTS.md"}, "repo/app",
       {"repo/app/AGENTS.md"}},
      {"nothing above the top level", {"AGENTS.md", "repo/.git/-"}, "repo", {}},
      {"a worktree's .git file ends the walk too", {"AGENTS.md", "tree/.git"}, "tree", {}},
      {"a folder named AGENTS.md is no file", {"repo/.git/-", "repo/AGENTS.md/-"}, "repo", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& file : c.files) {
      if (file.ends_with("/-")) std::filesystem::create_directories(dir.path() / file.substr(0, file.size() - 2));
      else dir.write(file, "Be brief.\n");
    }
    std::vector<std::string> told;
    for (const auto& file : c.told) told.push_back((dir.path() / file).string());
    EXPECT_EQ(project_instruction_files(dir.path() / c.cwd), told);
  }
}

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
