// An automation's skill is sent as "/name" for its program to load. One of
// the project's own skills, which Claude Code and OpenCode load only once
// the user turned the project's agent settings on, is refused at the save,
// through the engine program, with a text that says why and what to do;
// once the user turned them on it is saved, and a skill of the user's own
// is saved either way.
#include <filesystem>
#include <string>

#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "run_engine.hpp"

namespace tessarin::engine::automations {
namespace {

using fixtures::parsed;
using fixtures::RunEngine;

std::string automation(std::string_view harness, std::string_view skill) {
  return std::string(R"({"name":"ship","projectId":"s1","triggers":[{"kind":"manual"}],"action":{"harness":")") +
         std::string(harness) + R"(","checkout":"local","sandbox":"danger-full-access","skill":")" + std::string(skill) +
         R"(","prompt":"go"},"delivery":{"notify":"never"}})";
}

TEST(ProjectSkillRpc, AProjectsOwnSkillIsSavedOnlyWhereItsAgentSettingsAreOn) {
  RunEngine e;
  test::write_file(e.repo.root() / ".claude" / "skills" / "ship-it" / "SKILL.md",
                   "---\nname: ship-it\ndescription: Ship the project\n---\nShip it.\n");
  test::write_file(e.repo.root() / ".opencode" / "command" / "oc-ship.md", "---\ndescription: Ship\n---\nShip.\n");
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  const std::string folder = std::filesystem::canonical(e.repo.root()).string();
  auto save = [&](std::string_view harness, std::string_view skill) {
    return e.call("SaveAutomation", R"({"confirmFullAccess":true,"automation":)" + automation(harness, skill) + "}");
  };
  auto refusal = [&](std::string_view skill, std::string_view file, std::string_view program) {
    return "err: " + json::write(json::Value("The skill " + std::string(skill) + " comes from the project's own files (" +
                                             std::string(file) + "), and " + std::string(program) +
                                             " reads a project's own skills only once its agent settings are turned "
                                             "on for the project. Turn them on for " +
                                             e.repo.root().string() + ", or pick another skill."));
  };
  EXPECT_EQ(save("claude-code", "/ship-it"), refusal("ship-it", ".claude/skills/ship-it/SKILL.md", "Claude Code"));
  EXPECT_EQ(save("opencode", "oc-ship"), refusal("oc-ship", ".opencode/command/oc-ship.md", "OpenCode"));
  // Not the project's: the program has it whatever the project's settings.
  EXPECT_TRUE(json::string_member_or_empty(parsed(save("claude-code", "review")), "id").starts_with("aut_"));

  ASSERT_EQ(e.call("SetProjectAgentSettings", R"({"path":)" + json::write(json::Value(folder)) + R"(,"enabled":true})"),
            R"({"folders":[)" + json::write(json::Value(folder)) + "]}");
  EXPECT_TRUE(json::string_member_or_empty(parsed(save("claude-code", "/ship-it")), "id").starts_with("aut_"));
  EXPECT_TRUE(json::string_member_or_empty(parsed(save("opencode", "oc-ship")), "id").starts_with("aut_"));
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::automations
