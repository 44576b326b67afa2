// What the engine keeps for itself (its data folder and all below it) is
// the current user's alone, whatever the process's umask: folders it makes
// are 0700, and a file another library creates by name (SQLite's) is made
// 0600 before that library opens it; the library's own side files (SQLite's
// journal, WAL and shared-memory files) take the file's mode from it.
//
// Blocking calls, stateless, safe to call from any thread.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace tessarin::fs {

// Creates `dir` and its missing parents with permissions 0700; folders that
// are there keep theirs (a parent may be the user's home). Fails with the
// system's error, ENOTDIR when a component is not a folder.
Result<void> create_private_folders(const std::filesystem::path& dir);

// Narrows the folder itself (not what is in it) to 0700 when it grants
// anything to others; a link is not followed, and a folder of another user
// is left as it is (and fails with EPERM).
Result<void> narrow_private_folder(const std::filesystem::path& dir);

// Makes `path` a regular file of 0600: created empty when missing, narrowed
// when wider. Its folder must exist; a link in its place is refused (ELOOP).
// It opens a file that is there only as a path (O_PATH), never for access,
// so a database the process already has open in SQLite keeps its locks:
// closing a descriptor opened for access drops every record lock the
// process holds on the file.
Result<void> prepare_private_file(const std::filesystem::path& path);

}  // namespace tessarin::fs
