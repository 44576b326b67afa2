// What a server with the project's settings off is handed of the user's own
// in place of the project's: the home folder's skill folders, added to the
// configuration's skill paths beside the user's own, or refused with the
// configuration's fault.
#include "harness/opencode/project_kept_out.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::opencode {
namespace {

TEST(ProjectKeptOut, TheHomeFoldersSkillsAreNamedBesideTheUsersOwnPaths) {
  EXPECT_EQ(*with_skill_paths(std::nullopt, {"/h/.claude/skills"}), R"({"skills":{"paths":["/h/.claude/skills"]}})");
  EXPECT_EQ(*with_skill_paths(R"({"model":"m","skills":{"paths":["/mine"],"urls":["u"]}})", {"/h/.agents/skills"}),
            R"({"model":"m","skills":{"paths":["/mine","/h/.agents/skills"],"urls":["u"]}})");
  EXPECT_EQ(with_skill_paths(R"({"skills":["x"]})", {"/a"}).error().text(),
            "harness protocol error: OPENCODE_CONFIG_CONTENT.skills must be an object");
  EXPECT_EQ(with_skill_paths(R"({"skills":{"paths":"x"}})", {"/a"}).error().text(),
            "harness protocol error: OPENCODE_CONFIG_CONTENT.skills.paths must be an array");
  EXPECT_EQ(with_skill_paths("[]", {"/a"}).error().text(),
            "harness protocol error: OPENCODE_CONFIG_CONTENT must be an object");
}

TEST(ProjectKeptOut, OnlyTheSkillFoldersTheHomeFolderHasAreNamed) {
  testing::TempDir home;
  EXPECT_TRUE(own_skill_folders(home.path()).empty());
  EXPECT_TRUE(own_skill_folders({}).empty());
  std::filesystem::create_directories(home.path() / ".agents/skills");
  std::filesystem::create_directories(home.path() / ".claude");
  std::ofstream(home.path() / ".claude/skills") << "a file, not a folder";
  EXPECT_EQ(own_skill_folders(home.path()), std::vector<std::string>{(home.path() / ".agents/skills").string()});
}

TEST(ProjectKeptOut, AGuardedStartStaysOffline) {
  const auto plain = kept_out_env(false);
  EXPECT_EQ(plain.at("OPENCODE_DISABLE_PROJECT_CONFIG"), "1");
  EXPECT_EQ(plain.at("OPENCODE_DISABLE_EXTERNAL_SKILLS"), "1");
  EXPECT_FALSE(plain.contains("npm_config_offline"));
  EXPECT_EQ(kept_out_env(true).at("npm_config_offline"), "true");
}

}  // namespace
}  // namespace tessarin::harness::opencode
