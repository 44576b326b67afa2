// Commands folded into skills: Pi's "skill:" commands and an ACP agent's
// commands that name discovered skills.
#include <gtest/gtest.h>

#include "harness/pi/command_skills.hpp"

namespace tessarin::harness::pi {
namespace {

// `command` starts empty, so a mark found on a skill later comes from the merge or from the test
// itself.
Skill skill(std::string name, std::string path) {
  return Skill{.name = std::move(name), .path = std::move(path), .description = "found", .command = {}, .enabled = true};
}

doc::SlashCommand command(std::string name, std::string description = "from the agent") {
  return doc::SlashCommand{std::move(name), std::move(description), std::nullopt};
}

// Two of the six commands mark known skills and `skill:deploy` adds one, giving three. `skill:`
// has no name, `skill:bad name` has a space in it, and plain `lint` lacks the prefix, so none of
// these adds a skill or replaces a mark.
TEST(MergeCommandSkills, PiMarksKnownSkillsAndAddsTheOnesOnlyPiKnows) {
  std::vector<Skill> skills = {skill("lint", "/repo/.pi/skills/lint/SKILL.md"),
                               skill("shared", "/repo/.agents/skills/shared/SKILL.md")};
  merge_command_skills(HarnessKind::Pi, skills,
                       {command("skill:lint"), command("skill:deploy", "Ship it"), command("skill:"),
                        command("lint"), command("skill:bad name"), command("skill:shared")});
  ASSERT_EQ(skills.size(), 3U);
  EXPECT_EQ(skills[0].command, (proto::SkillCommand{"skill:lint", HarnessKind::Pi}));
  // Pi's own commands claim .agents skills too.
  EXPECT_EQ(skills[1].command, (proto::SkillCommand{"skill:shared", HarnessKind::Pi}));
  // A skill known only from a command has no file, so its path is a made-up one built from the
  // kind and the name.
  EXPECT_EQ(skills[2], (Skill{.name = "deploy",
                              .path = "harness-skill:pi:deploy",
                              .description = "Ship it",
                              .command = proto::SkillCommand{"skill:deploy", HarnessKind::Pi},
                              .enabled = true}));
}

// Here commands match skills by their plain name and never add one: `unknown` and `skill:review`
// leave the list at three.
TEST(MergeCommandSkills, OtherKindsOnlyMarkSkillsOutsideSharedAgentFolders) {
  std::vector<Skill> skills = {skill("review", "/home/u/.hermes/skills/review/SKILL.md"),
                               skill("shared", "/repo/.agents/skills/shared/SKILL.md"),
                               skill("review", "/repo/second/review/SKILL.md")};
  // A mark from another kind is already there, to show that the merge replaces it rather than
  // keeping the first.
  skills[0].command = proto::SkillCommand{"old", HarnessKind::ClaudeCode};
  merge_command_skills(HarnessKind::Hermes, skills,
                       {command("review"), command("shared"), command("skill:review"), command("unknown")});
  ASSERT_EQ(skills.size(), 3U);
  EXPECT_EQ(skills[0].command, (proto::SkillCommand{"review", HarnessKind::Hermes}));
  // The name matches, but the skill lies under `.agents/skills`, so it stays unmarked for this
  // kind, unlike for Pi above.
  EXPECT_EQ(skills[1].command, std::nullopt);
  // Only the first skill of a name is marked.
  EXPECT_EQ(skills[2].command, std::nullopt);
}

}  // namespace
}  // namespace tessarin::harness::pi
