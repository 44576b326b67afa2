// The engine's data folder is no workspace: its token, keys, credentials and
// databases are never read, listed, searched or written through the file,
// search and listing requests, for any caller, whatever space or chat
// folder holds it. Only the folders it keeps for the chats' own work
// ("scratch", "worktrees" and the cloned "repos") are open to them, as
// workspaces of their own. The fenced part is `repos::DataFolder`'s, the
// one the diff and history requests keep to as well.
//
// `DataFolderFence::of` reads the file system (blocking); the rest is pure.
// A fence is a plain value, safe to share between threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/file_error.hpp"
#include "engine/files/workspace_path.hpp"
#include "engine/repos/data_folder.hpp"

namespace tessarin::engine::files {

using repos::data_folder_refusal;

class DataFolderFence {
public:
  // The fence of `data_dir` (made canonical; a missing part is taken as
  // written).
  static DataFolderFence of(const std::filesystem::path& data_dir);

  // Whether `path` (absolute, canonical) lies in the fenced part of the
  // data folder.
  bool fences(const std::filesystem::path& path) const { return folder_.fences(path); }
  // Whether `path` (absolute, canonical) is the data folder itself: the one
  // fenced folder a walk that never follows links meets from outside it.
  bool is_data_folder(std::string_view path) const { return path == data_dir_text_; }
  // Whether the data folder lies at or below `root` (canonical), so that
  // paths below the root must be weighed one by one.
  bool lies_below(const std::filesystem::path& root) const { return folder_.lies_below(root); }
  // "path is inside the engine's data folder" (Outside) when `path`, below
  // `root`, lies in the fenced part; with `whole_tree` (a move or delete
  // takes what lies below it) also when it holds the data folder.
  FileResult<void> check(const std::filesystem::path& root, const WorkspacePath& path, bool whole_tree = false) const;
  FileResult<void> check(const std::filesystem::path& path) const;

  friend bool operator==(const DataFolderFence&, const DataFolderFence&) = default;

private:
  repos::DataFolder folder_;
  std::string data_dir_text_;
};

}  // namespace tessarin::engine::files
