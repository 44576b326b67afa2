// Workspace-relative paths: the checked text form every workspace request
// carries (`WorkspacePath`), the location of a chat's absolute path, and the
// small path-text helpers that listings, watches and searches share.
//
// Rules of a `WorkspacePath`: at most 4096 bytes and 256 components; no NUL,
// backslash or colon; not absolute; no "." or ".." piece; every component
// UTF-8; no component ".git" in any letter case. The text is kept as sent
// (double or trailing slashes included); `names()` gives its components.
//
// Pure functions (the absolute-path location reads the file system); safe
// from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs/atomic_write.hpp"
#include "engine/files/file_error.hpp"
#include "engine/repos/data_folder.hpp"

namespace tessarin::engine::files {

class WorkspacePath {
public:
  // `allow_root`: the empty text is the root (only listings take it).
  static FileResult<WorkspacePath> parse(std::string_view text, bool allow_root);

  const std::string& text() const noexcept { return text_; }
  bool is_root() const noexcept { return names_.empty(); }
  // The components, empty pieces dropped.
  const std::vector<std::string>& names() const noexcept { return names_; }
  // The names joined by single "/" (the canonical spelling).
  std::string joined() const;

private:
  std::string text_;
  std::vector<std::string> names_;
};

// A chat's absolute path, located: below the workspace root, or elsewhere
// on the host.
struct InWorkspace {
  WorkspacePath path;
};
struct OnHost {
  std::filesystem::path host_root;  // "/"
  std::string below;                // the path below it, "/"-joined
};
using LocatedPath = std::variant<InWorkspace, OnHost>;

// Checks the text (refused as "path must be workspace-relative"), makes it
// canonical and places it against the canonical `root`.
FileResult<LocatedPath> locate_absolute_path(const std::filesystem::path& root, std::string_view path);

// A chat's absolute path for a read, as a path below the root: every path
// that is not in the workspace (outside it, or led out by a link) is
// refused alike as "path is outside the workspace" (Outside), so that a
// routed call learns nothing of files elsewhere on the host, not even
// whether they exist.
FileResult<WorkspacePath> locate_chat_read_path(const std::filesystem::path& root, std::string_view path);

// The names of a relative path; "path is not UTF-8" (Unsupported) for a
// name that is not UTF-8, "invalid relative path" (Invalid) for ".", ".."
// or a root.
FileResult<std::vector<std::string>> relative_path_names(const std::filesystem::path& relative);

// `relative_path_names` joined by "/".
FileResult<std::string> workspace_path_text(const std::filesystem::path& relative);

// The path's UTF-8 names joined by "/"; other components left out.
std::string joined_path_text(const std::filesystem::path& relative);

// Whether any component is ".git" in any letter case.
bool path_has_git_component(const std::filesystem::path& relative);
bool is_git_name(std::string_view name);

// Whether the last component is a temporary of an atomic save in a
// checkout (".tessarin-save-*.tmp"): the one test of that name, shared
// with base's saves, the listings, watches, searches and diffs.
using fs::is_temp_save_file;

using git::path_is_under;

}  // namespace tessarin::engine::files
