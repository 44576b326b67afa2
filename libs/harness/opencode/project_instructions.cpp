#include "harness/opencode/project_instructions.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/text/unicode.hpp"
#include "harness/instructions/project_instructions.hpp"

namespace tessarin::harness::opencode {

Result<std::unique_ptr<instructions::HandedFile>> hand_instructions(const std::filesystem::path& cwd,
                                                                    const env::Environment& env) {
  const auto read = instructions::read_project_instructions(cwd, instructions::ProgramFiles::opencode, instructions::data_folder_of(env));
  instructions::log_left_out(read, "opencode");
  return instructions::hand_text("opencode-instructions", instructions::instruction_text(read), env);
}

HarnessResult<json::Value> config_object(const std::optional<std::string>& config) {
  if (!config || text::trim(*config).empty()) return json::Value(json::Object{});
  auto parsed = json::parse(*config);
  if (!parsed || !parsed->is_object())
    return harness_fail(HarnessError::protocol("OPENCODE_CONFIG_CONTENT must be an object"));
  return std::move(*parsed);
}

HarnessResult<std::string> with_listed(const std::optional<std::string>& config, std::string_view member,
                                       const std::vector<std::string>& values) {
  auto parsed = config_object(config);
  if (!parsed) return harness_fail(std::move(parsed.error()));
  json::Value value = std::move(*parsed);
  auto& object = value.as_object();
  if (!object.find(member)) object.set(std::string(member), json::Array{});
  auto* listed = object.find(member);
  if (!listed->is_array())
    return harness_fail(
        HarnessError::protocol("OPENCODE_CONFIG_CONTENT." + std::string(member) + " must be an array"));
  for (const auto& entry : values) listed->as_array().emplace_back(entry);
  return json::write(value);
}

HarnessResult<std::string> with_instructions(const std::optional<std::string>& config,
                                             const std::vector<std::string>& files) {
  return with_listed(config, "instructions", files);
}

}  // namespace tessarin::harness::opencode
