#include "harness/pi/command_skills.hpp"

#include <algorithm>
#include <string>

#include "harness/skills/discover.hpp"

namespace tessarin::harness::pi {

namespace {

constexpr std::string_view pi_skill_prefix = "skill:";

}  // namespace

void merge_command_skills(HarnessKind kind, std::vector<Skill>& skills, const std::vector<doc::SlashCommand>& commands) {
  const bool is_pi = kind == HarnessKind::Pi;
  for (const auto& command : commands) {
    if (!proto::invocation::is_command_name(command.name)) continue;
    std::string_view skill_name = command.name;
    if (is_pi) {
      if (!skill_name.starts_with(pi_skill_prefix)) continue;
      skill_name.remove_prefix(pi_skill_prefix.size());
    }
    auto found = std::ranges::find_if(skills, [&](const Skill& s) { return s.name == skill_name; });
    if (found != skills.end()) {
      // A shared .agents skill belongs to every agent: another agent's
      // command of the same name does not claim it.
      if (!is_pi && skills::is_agents_skills_dir(found->path)) continue;
      found->command = proto::SkillCommand{command.name, kind};
      continue;
    }
    if (!is_pi || skill_name.empty()) continue;
    skills.push_back(Skill{
        .name = std::string(skill_name),
        .path = std::string(pi_skill_path_prefix) + std::string(skill_name),
        .description = command.description,
        .command = proto::SkillCommand{command.name, HarnessKind::Pi},
        .enabled = true,
    });
  }
}

}  // namespace tessarin::harness::pi
