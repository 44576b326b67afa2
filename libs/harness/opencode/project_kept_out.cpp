#include "harness/opencode/project_kept_out.hpp"

#include "base/json/text.hpp"
#include "harness/opencode/project_instructions.hpp"

namespace tessarin::harness::opencode {

std::map<std::string, std::string> kept_out_env(bool guarded) {
  std::map<std::string, std::string> vars{{"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
                                          {"OPENCODE_DISABLE_EXTERNAL_SKILLS", "1"}};
  if (guarded) vars["npm_config_offline"] = "true";
  return vars;
}

std::vector<std::string> own_skill_folders(const std::filesystem::path& home) {
  std::vector<std::string> folders;
  if (home.empty()) return folders;
  for (const char* folder : {".claude/skills", ".agents/skills"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(home / folder, ec)) folders.push_back((home / folder).string());
  }
  return folders;
}

HarnessResult<std::string> with_skill_paths(const std::optional<std::string>& config,
                                            const std::vector<std::string>& folders) {
  auto parsed = config_object(config);
  if (!parsed) return harness_fail(std::move(parsed.error()));
  json::Value value = std::move(*parsed);
  auto& object = value.as_object();
  if (!object.find("skills")) object.set("skills", json::Object{});
  auto* skills = object.find("skills");
  if (!skills->is_object()) return harness_fail(HarnessError::protocol("OPENCODE_CONFIG_CONTENT.skills must be an object"));
  if (!skills->as_object().find("paths")) skills->as_object().set("paths", json::Array{});
  auto* paths = skills->as_object().find("paths");
  if (!paths->is_array())
    return harness_fail(HarnessError::protocol("OPENCODE_CONFIG_CONTENT.skills.paths must be an array"));
  for (const auto& folder : folders) paths->as_array().emplace_back(folder);
  return json::write(value);
}

}  // namespace tessarin::harness::opencode
