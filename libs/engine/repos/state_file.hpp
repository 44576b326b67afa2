// The engine's small JSON state files of this module (repos.json,
// worktree-settings.json, project-actions.json): what a file that cannot be
// read becomes. Such a file is never silently replaced by the next save: it
// is renamed to "<name>.unreadable" beside itself (replacing an older one,
// base/fs/state_file.hpp), with a warning, and the caller goes on with its
// defaults.
//
// Blocking calls without shared state; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/state_file.hpp"

namespace tessarin::engine::repos {

// Renames `path` to "<path>.unreadable", logging `what` and `error` under
// `target`.
void set_aside_unreadable(const std::filesystem::path& path, std::string_view target, std::string_view what,
                          const Error& error);

// The warning of a file that was set aside (or could not be).
void log_set_aside(const std::filesystem::path& path, std::string_view target, std::string_view what,
                   const fs::SetAside& set_aside);

// "io: " and the system's text, as the engine shows file failures.
Error io_error(const Error& os);

// The file's record; nullopt when the file is missing, or when it cannot be
// read or parsed (then set aside).
template <class T>
std::optional<T> read_state_file(const std::filesystem::path& path, std::string_view target, std::string_view what) {
  auto loaded = fs::load_state_file<T>(path);
  if (loaded.set_aside) log_set_aside(path, target, what, *loaded.set_aside);
  if (!loaded.found) return std::nullopt;
  return std::move(loaded.value);
}

}  // namespace tessarin::engine::repos
