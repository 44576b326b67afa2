#include "harness/opencode/unguarded_plugins.hpp"

#include <fmt/format.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs/read_file.hpp"
#include "base/json/parse_commented.hpp"

namespace tessarin::harness::opencode {
namespace {

using Path = std::filesystem::path;

bool unguarded(const Path& file) { return file.native().find(':') != std::string::npos; }

// The file a plugin entry names, or none for a package spec (which the
// cache the server is given answers for).
std::optional<Path> named_file(const json::Value& entry, const Path& folder) {
  const json::Value* spec = &entry;
  if (entry.is_array() && !entry.as_array().empty()) spec = &entry.as_array().front();
  if (const auto* package = entry.find("package")) spec = package;
  if (!spec->is_string()) return std::nullopt;
  const std::string_view text = spec->as_string();
  if (text.starts_with("file://")) {
    // Escapes decode into the path: an escaped ':' is one all the same.
    std::string rest(text.substr(7));
    for (auto at = rest.find('%'); at != std::string::npos; at = rest.find('%', at + 1))
      if (rest.size() > at + 2 && rest[at + 1] == '3' && (rest[at + 2] == 'a' || rest[at + 2] == 'A'))
        rest.replace(at, 3, ":");
    return Path(rest);
  }
  if (text.starts_with("./") || text.starts_with("../")) return (folder / text).lexically_normal();
  if (text.starts_with("/")) return Path(text).lexically_normal();
  return std::nullopt;
}

std::optional<Path> named_in(const Path& config) {
  auto text = fs::read_file_if_exists(config);
  if (!text || !*text) return std::nullopt;
  auto parsed = json::parse_commented(**text);
  // A text OpenCode reads differently could still name one: any ':' in it
  // beside a plugin key is judged as one.
  if (!parsed) {
    const bool names_plugins = (*text)->find("\"plugin") != std::string::npos;
    return names_plugins && (*text)->find(":/") != std::string::npos ? std::optional<Path>(config) : std::nullopt;
  }
  for (const char* key : {"plugin", "plugins"}) {
    const auto* list = parsed->find(key);
    if (!list || !list->is_array()) continue;
    for (const auto& entry : list->as_array())
      if (auto file = named_file(entry, config.parent_path()); file && unguarded(*file)) return file;
  }
  return std::nullopt;
}

std::optional<Path> in_folder(const Path& folder, const Path& home) {
  const auto dot = folder / ".opencode";
  const bool own = !home.empty() && dot == (home / ".opencode").lexically_normal();
  if (!own) {
    for (const char* name : {"plugin", "plugins"}) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(dot / name, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& file = it->path();
        const auto ext = file.extension();
        if ((ext == ".js" || ext == ".ts") && unguarded(file)) return file;
      }
    }
  }
  std::vector<Path> configs{folder / "opencode.json", folder / "opencode.jsonc"};
  if (!own) {
    configs.push_back(dot / "opencode.json");
    configs.push_back(dot / "opencode.jsonc");
  }
  for (const auto& config : configs)
    if (auto file = named_in(config)) return file;
  return std::nullopt;
}

std::optional<Path> up_from(Path folder, const Path& home) {
  for (;;) {
    if (auto file = in_folder(folder, home)) return file;
    if (folder == folder.root_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
}

}  // namespace

std::optional<Path> unguarded_plugin(const Path& cwd, const Path& home) {
  const auto given = std::filesystem::absolute(cwd).lexically_normal();
  if (auto file = up_from(given, home)) return file;
  std::error_code ec;
  const auto real = std::filesystem::canonical(given, ec);
  if (!ec && real != given) return up_from(real, home);
  return std::nullopt;
}

std::string unguarded_refusal(const Path& file) {
  return fmt::format(
      "OpenCode would run the project's plugin {} whatever this project's settings say: a ':' in its path keeps "
      "the engine's guard from loading it as an empty module. Rename or move the file, or turn on this project's own "
      "agent settings to let OpenCode run it",
      file.string());
}

}  // namespace tessarin::harness::opencode
