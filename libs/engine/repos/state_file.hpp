// The engine's small JSON state files of this module (repos.json,
// worktree-settings.json, project-actions.json): what a file that cannot be
// read becomes. Such a file is never silently replaced by the next save: it
// is renamed to "<name>.unreadable" beside itself (replacing an older one),
// with a warning, and the caller goes on with its defaults.
//
// Blocking calls without shared state; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"

namespace tessarin::engine::repos {

// Renames `path` to "<path>.unreadable", logging `what` and `error` under
// `target`.
void set_aside_unreadable(const std::filesystem::path& path, std::string_view target, std::string_view what,
                          const Error& error);

// "io: " and the system's text, as the engine shows file failures.
Error io_error(const Error& os);

// The file's record; nullopt when the file is missing, or when it cannot be
// read or parsed (then set aside).
template <class T>
std::optional<T> read_state_file(const std::filesystem::path& path, std::string_view target, std::string_view what) {
  auto text = fs::read_file_if_exists(path);
  if (!text) {
    set_aside_unreadable(path, target, what, text.error());
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  auto record = json::read<T>(std::string_view(**text));
  if (!record) {
    set_aside_unreadable(path, target, what, record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace tessarin::engine::repos
