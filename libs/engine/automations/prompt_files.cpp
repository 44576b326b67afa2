#include "engine/automations/prompt_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/regular_file.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::automations {
namespace {

constexpr std::string_view log_target = "tessarin_engine::automations";
constexpr std::size_t listed_entries = 200;

bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string_view strip_quotes(std::string_view value) {
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return value;
}

}  // namespace

PromptFile parse_prompt_text(std::string_view relative, std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view body = text;
  std::string name;
  std::optional<std::string> description;
  std::size_t open = 0;
  if (text.starts_with("---\n")) open = 4;
  else if (text.starts_with("---\r\n")) open = 5;
  if (open) {
    // The closing "\n---" may be the opening line's own line feed.
    const std::size_t close = text.find("\n---", open - 1);
    if (close != std::string_view::npos) {
      const std::string_view front = text.substr(open, close >= open ? close - open : 0);
      body = text.substr(close + 4);
      if (body.starts_with('\r')) body.remove_prefix(1);
      if (body.starts_with('\n')) body.remove_prefix(1);
      std::size_t start = 0;
      while (start < front.size()) {
        std::size_t end = front.find('\n', start);
        if (end == std::string_view::npos) end = front.size();
        const std::string_view line = front.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = text::trim(line.substr(0, colon));
        const std::string_view value = strip_quotes(text::trim(line.substr(colon + 1)));
        if (value.empty()) continue;
        if (key == "name") name = std::string(value);
        else if (key == "description") description = std::string(value);
      }
    }
  }
  if (name.empty()) name = std::filesystem::path(std::string(relative)).stem().string();
  return PromptFile{.path = std::string(relative),
                    .name = std::move(name),
                    .description = std::move(description),
                    .prompt = std::string(text::trim(body))};
}

Result<std::string> read_prompt_bytes(const std::filesystem::path& project_folder, std::string_view relative) {
  if (relative.size() < 21 || !relative.starts_with(prompt_folder) || !relative.ends_with(".md") ||
      !plain_relative(relative))
    return fail(fmt::format("Prompt files live in {}/ and end in .md", prompt_folder));
  auto folder = fs::open_folder(project_folder, fs::FolderAccess::resolve_only);
  if (!folder) return fail(fmt::format("{} is missing", relative));
  auto text = fs::read_regular_beneath(folder->get(), relative, prompt_file_limit);
  if (!text) {
    switch (text.error().kind) {
      case fs::RegularFailure::missing: return fail(fmt::format("{} is missing", relative));
      case fs::RegularFailure::too_large: return fail(fmt::format("{} is too long", relative));
      case fs::RegularFailure::link:
      case fs::RegularFailure::outside:
      case fs::RegularFailure::not_regular:
        return fail(fmt::format("{} is not a plain file of the project", relative));
      default: return fail(text.error().error.message());
    }
  }
  if (!text::is_valid_utf8(*text)) return fail(fmt::format("{}: stream did not contain valid UTF-8", relative));
  return std::move(*text);
}

Result<PromptFile> read_prompt_file(const std::filesystem::path& project_folder, std::string_view relative) {
  auto bytes = read_prompt_bytes(project_folder, relative);
  if (!bytes) return fail(std::move(bytes.error()));
  return parse_prompt_text(relative, *bytes);
}

std::string prompt_digest(std::string_view bytes) { return bytes::sha256_hex(bytes); }

std::vector<PromptFile> list_prompt_files(const std::filesystem::path& project_folder) {
  std::vector<PromptFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator entries(project_folder / prompt_folder, ec);
  if (ec) return files;
  std::size_t seen = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator() && seen < listed_entries; it.increment(ec)) {
    if (ec) break;
    ++seen;
    const std::string name = text::decode_lossy(it->path().filename().string());
    if (!name.ends_with(".md")) continue;
    const std::string relative = std::string(prompt_folder) + "/" + name;
    auto file = read_prompt_file(project_folder, relative);
    if (!file) {
      LOG_INFO(log_target, "skipping prompt file", {"path", relative}, {"error", file.error().message()});
      continue;
    }
    files.push_back(std::move(*file));
  }
  std::stable_sort(files.begin(), files.end(), [](const PromptFile& a, const PromptFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace tessarin::engine::automations
