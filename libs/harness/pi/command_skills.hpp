// The agent's own commands folded into its skill list: a skill that the
// agent also offers as a command is marked invocable by that command, and
// Pi's "skill:<name>" commands for skills the engine did not discover
// become skills of their own. ACP agents merge their commands the same way
// under their own kind.
//
// Pure function over plain values; safe from any thread.
#pragma once

#include <vector>

#include "doc/records/agent_event.hpp"
#include "harness/skills/skill.hpp"
#include "harness/adapter/session.hpp"

namespace tessarin::harness::pi {

// The path of a skill that only Pi knows: "harness-skill:pi:" and its name.
inline constexpr std::string_view pi_skill_path_prefix = "harness-skill:pi:";

void merge_command_skills(HarnessKind kind, std::vector<Skill>& skills, const std::vector<doc::SlashCommand>& commands);

}  // namespace tessarin::harness::pi
