#include "harness/opencode/server_skills.hpp"

#include <algorithm>
#include <string>

namespace tessarin::harness::opencode {

void merge_server_skills(std::vector<Skill>& skills, const json::Value& listing) {
  if (!listing.is_array()) return;
  for (const auto& element : listing.as_array()) {
    const auto* source = element.find("source");
    if (!source || !source->is_string() || source->as_string() != "skill") continue;
    const auto* name = element.find("name");
    if (!name || !name->is_string() || !proto::invocation::is_command_name(name->as_string())) continue;
    const auto& skill_name = name->as_string();
    proto::SkillCommand command{skill_name, proto::HarnessKind::Opencode};
    auto found = std::ranges::find(skills, skill_name, &Skill::name);
    if (found != skills.end()) {
      found->command = std::move(command);
      continue;
    }
    const auto* description = element.find("description");
    skills.push_back(Skill{
        .name = skill_name,
        .path = std::string(server_skill_path_prefix) + skill_name,
        .description = description && description->is_string() ? description->as_string() : "",
        .command = std::move(command),
        .enabled = true,
    });
  }
}

}  // namespace tessarin::harness::opencode
