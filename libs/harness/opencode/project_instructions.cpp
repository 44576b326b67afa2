#include "harness/opencode/project_instructions.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::harness::opencode {

namespace {

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::vector<std::string> project_instruction_files(const std::filesystem::path& cwd) {
  std::vector<std::filesystem::path> folders;
  for (auto folder = cwd.lexically_normal();; folder = folder.parent_path()) {
    folders.push_back(folder);
    std::error_code ec;
    if (std::filesystem::exists(folder / ".git", ec) || folder == folder.parent_path() || folder.empty()) break;
  }
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    std::vector<std::string> found;
    for (const auto& folder : folders)
      if (regular_file(folder / name)) found.push_back((folder / name).string());
    if (!found.empty()) return found;
  }
  return {};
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
