#include "harness/acp/skill_commands.hpp"

#include <algorithm>

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::harness::acp {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view strip_quotes(std::string_view value) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && quote(value.back())) value.remove_suffix(1);
  return value;
}

// The description up to and including the first ". ".
std::string first_sentence(std::string_view description) {
  description = text::trim(description);
  if (auto stop = description.find(". "); stop != std::string_view::npos) description = description.substr(0, stop + 1);
  return std::string(description);
}

}  // namespace

std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key) {
  const auto lines = split_lines(front_matter);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    const auto value = text::trim(line.substr(key.size() + 1));
    if (!value.empty() && value != "|" && value != ">" && value != "|-" && value != ">-")
      return std::string(strip_quotes(value));
    std::string joined;
    for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty() && (lines[j][0] == ' ' || lines[j][0] == '\t');
         ++j) {
      if (!joined.empty()) joined += ' ';
      joined += text::trim(lines[j]);
    }
    return joined;
  }
  return std::nullopt;
}

std::vector<doc::SlashCommand> skill_commands(const std::vector<std::filesystem::path>& folders) {
  std::vector<doc::SlashCommand> out;
  for (const auto& folder : folders) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator listing(folder, ec);
    if (ec) continue;
    for (const auto& entry : listing) {
      auto file = entry.path() / "SKILL.md";
      std::error_code exists_ec;
      if (std::filesystem::exists(file, exists_ec)) files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      auto content = tessarin::fs::read_file(file);
      if (!content || !content->starts_with("---")) continue;
      auto close = content->find("\n---", 3);
      if (close == std::string::npos) continue;
      const std::string_view front_matter = std::string_view(*content).substr(3, close - 3);
      auto name = front_matter_value(front_matter, "name");
      if (!name || name->empty()) continue;
      if (std::any_of(out.begin(), out.end(), [&](const doc::SlashCommand& c) { return c.name == *name; })) continue;
      auto description = front_matter_value(front_matter, "description");
      out.push_back(doc::SlashCommand{std::move(*name), description ? first_sentence(*description) : std::string(),
                                      std::nullopt});
    }
  }
  return out;
}

HarnessResult<std::vector<doc::SlashCommand>> merge_skill_commands(
    HarnessResult<std::vector<doc::SlashCommand>> discovered, const std::vector<std::string>& hidden,
    std::vector<doc::SlashCommand> skills) {
  if (!discovered) {
    if (skills.empty()) return discovered;
    return skills;
  }
  auto out = std::move(*discovered);
  std::erase_if(out, [&](const doc::SlashCommand& c) {
    return std::find(hidden.begin(), hidden.end(), c.name) != hidden.end();
  });
  for (auto& skill : skills)
    if (std::none_of(out.begin(), out.end(), [&](const doc::SlashCommand& c) { return c.name == skill.name; }))
      out.push_back(std::move(skill));
  return out;
}

}  // namespace tessarin::harness::acp
