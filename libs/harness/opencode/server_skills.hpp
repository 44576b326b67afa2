// The skills an OpenCode server runs as commands: a command of the listing
// whose "source" is "skill" marks the skill of that name found on disk, or
// stands as a skill of its own ("opencode-skill:{name}"). A command that only
// shares a skill's name marks nothing: picking that skill must not run it.
//
// Pure function over plain values; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "harness/skills/skill.hpp"

namespace tessarin::harness::opencode {

inline constexpr std::string_view server_skill_path_prefix = "opencode-skill:";

// `listing` as the server answers it (unwrapped); anything but an array
// leaves the skills as they are.
void merge_server_skills(std::vector<Skill>& skills, const json::Value& listing);

}  // namespace tessarin::harness::opencode
