// Opening entries below a workspace root without a window between check and
// use. Every path is walked one name at a time from a descriptor of the
// root, each folder opened with O_NOFOLLOW | O_DIRECTORY relative to the
// previous one, so a link or ".." swapped in while a request runs makes the
// open fail instead of leading outside the root. Names come from a checked
// `WorkspacePath` (no ".", "..", or "/"), so nothing but a link could leave.
//
// The error texts are those of the workspace file requests ("path traverses
// a symlink", "symlink directories cannot be traversed", ...).
//
// Blocking calls; no shared state; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "engine/files/file_error.hpp"
#include "engine/files/workspace_path.hpp"

namespace tessarin::engine::files {

// The root folder itself (links in the root's own path are followed: the
// root is the resolved checkout folder).
FileResult<fs::UniqueFd> open_root(const std::filesystem::path& root);

// A folder below the root, every component a real folder (no link):
// "symlink directories cannot be traversed", "directory path is not a
// directory", or the system's text (a missing folder included).
FileResult<fs::UniqueFd> open_directory_at(int root_fd, const std::vector<std::string>& names);
FileResult<fs::UniqueFd> open_directory(const std::filesystem::path& root, const WorkspacePath& path);

// An existing regular file below the root, opened for reading, with the
// metadata of the opened file: "file not found", "path traverses a
// symlink", "file parent is not a directory", "path is a symlink", "path is
// not a regular file".
struct OpenedFile {
  fs::UniqueFd fd;
  struct stat meta {};
};
FileResult<OpenedFile> open_regular_file(const std::filesystem::path& root, const WorkspacePath& path);

// The same checks without keeping the file open: its metadata.
FileResult<struct stat> locate_regular_file(const std::filesystem::path& root, const WorkspacePath& path);

// The parent folder of a file path (all names but the last), with the same
// errors as `open_regular_file` gives for parents.
FileResult<fs::UniqueFd> open_parent_of_file(int root_fd, const std::vector<std::string>& names);

// Reads from `fd` until its end, at most `cap` bytes (one more than a limit
// tells the caller the file grew past it).
FileResult<std::string> read_up_to(int fd, std::size_t cap);

// Metadata of `name` in `dir_fd` without following a final link.
FileResult<struct stat> lstat_at(int dir_fd, std::string_view name);

}  // namespace tessarin::engine::files
