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

HarnessResult<std::string> with_instructions(const std::optional<std::string>& config,
                                             const std::vector<std::string>& files) {
  json::Value value = json::Object{};
  if (config && !text::trim(*config).empty()) {
    auto parsed = json::parse(*config);
    if (!parsed || !parsed->is_object())
      return harness_fail(HarnessError::protocol("OPENCODE_CONFIG_CONTENT must be an object"));
    value = std::move(*parsed);
  }
  auto& object = value.as_object();
  if (!object.find("instructions")) object.set("instructions", json::Array{});
  auto* listed = object.find("instructions");
  if (!listed->is_array())
    return harness_fail(HarnessError::protocol("OPENCODE_CONFIG_CONTENT.instructions must be an array"));
  for (const auto& file : files) listed->as_array().emplace_back(file);
  return json::write(value);
}

}  // namespace tessarin::harness::opencode
