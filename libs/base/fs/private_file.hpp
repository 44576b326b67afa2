// Files that only the current user may read or write (tokens, credentials):
// they end with permissions 0600 whatever the process's umask, and an existing
// file with wider permissions is narrowed to 0600.
//
// Blocking calls, stateless, safe to call from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {

// Replaces the file's content atomically (as write_file_atomic does, folders
// included) with permissions 0600.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);
Result<void> write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes);
// The same through a temporary file of a fixed name (see TempName).
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes, const TempName& temp);

enum class PrivateOpen {
  create_new,  // fail with "File exists" when the file is there already
  truncate,    // create or empty it
  append,      // create or keep it, every write goes to the end
  read_append, // as append, and readable too
};

// Opens the file write-only (read_append: also readable) for incremental
// writing, creating it 0600. The
// folder must exist. Fails when the permissions cannot be made 0600 (a file
// of another user).
Result<UniqueFd> open_private_file(const std::filesystem::path& path, PrivateOpen mode);

}  // namespace tessarin::fs
