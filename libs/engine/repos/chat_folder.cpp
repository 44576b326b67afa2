#include "engine/repos/chat_folder.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/private_folder.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/repo_queries.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::repos {

Result<std::filesystem::path> user_home(const env::Environment& env) {
  auto home = env.raw("HOME");
  if (!home) home = env.raw("USERPROFILE");
  if (home && text::is_valid_utf8(*home)) {
    std::filesystem::path path(*home);
    if (path.is_absolute()) return path;
  }
  return fail("User home directory unavailable on this device");
}

HomeLookup home_lookup(env::Environment env) {
  return [env = std::move(env)] { return user_home(env); };
}

Result<std::string> chat_folder_path(std::string_view chat_path, const std::filesystem::path& scratch_root,
                                     const HomeLookup& home) {
  if (proto::is_scratch_path(chat_path)) {
    auto name = text::trim(chat_path).substr(proto::scratch_root.size() + 1);
    auto folder = scratch_root / std::string(name);
    // "." and ".." pass as one name but would put the chat in the scratch
    // root or the data folder itself.
    if (auto inside = require_inside(scratch_root, folder); !inside) return fail(std::move(inside.error()));
    return git::path_text(folder);
  }
  if (chat_path == "~" || chat_path.starts_with("~/")) {
    auto found = home();
    if (!found) return fail(std::move(found.error()));
    if (chat_path == "~") return git::path_text(*found);
    return git::path_text(*found / std::string(chat_path.substr(2)));
  }
  return std::string(chat_path);
}

Result<std::string> ensure_chat_folder(std::string_view chat_path, const std::filesystem::path& scratch_root,
                                       const HomeLookup& home) {
  auto folder = chat_folder_path(chat_path, scratch_root, home);
  if (!folder || !proto::is_scratch_path(chat_path)) return folder;
  // A scratch folder is the engine's, below its data folder: 0700.
  if (auto made = fs::create_private_folders(*folder); !made)
    return fail(Error(fmt::format("could not create the chat's folder {}: {}", *folder, made.error().message()),
                      made.error().code()));
  return folder;
}

std::optional<std::string> scratch_cwd(const std::optional<std::string>& cwd,
                                       const std::optional<std::string>& space_id) {
  if (cwd && !space_id && proto::is_scratch_path(*cwd)) return cwd;
  return std::nullopt;
}

}  // namespace tessarin::engine::repos
