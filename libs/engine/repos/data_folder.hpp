// The engine's data folder as the requests on checkouts and files see it:
// its token, keys, credentials and databases are fenced off from every
// caller, whatever checkout, space or chat folder holds it. Only the folders
// it keeps for the chats' own work ("scratch", "worktrees" and the cloned
// "repos") are open, as workspaces of their own.
//
// `DataFolder::of` reads the file system (blocking); the rest is pure. A
// plain value, safe to share between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/git/paths.hpp"

namespace tessarin::engine::repos {

inline constexpr std::string_view data_folder_refusal = "path is inside the engine's data folder";

class DataFolder {
public:
  // The data folder `data_dir` (made canonical; a missing part is taken as
  // written).
  static DataFolder of(const std::filesystem::path& data_dir);

  const std::filesystem::path& folder() const { return data_dir_; }
  // Whether `path` (absolute, canonical) lies in the fenced part.
  bool fences(const std::filesystem::path& path) const;
  // Whether the data folder lies at or below `root` (canonical).
  bool lies_below(const std::filesystem::path& root) const { return git::path_is_under(data_dir_, root); }
  // The data folder relative to `root` (canonical) when it lies strictly
  // below it: what a git command run at `root` must leave out.
  std::optional<std::filesystem::path> relative_to(const std::filesystem::path& root) const;
  // Git pathspecs that leave the whole data folder out of a command run at
  // `root` (none when it does not lie below `root`): a checkout that holds
  // the data folder never shows it, the chats' work folders included, which
  // are checkouts of their own.
  std::vector<std::string> git_exclusions(const std::filesystem::path& root) const;

  friend bool operator==(const DataFolder&, const DataFolder&) = default;

private:
  std::filesystem::path data_dir_;
  std::vector<std::filesystem::path> open_folders_;
};

}  // namespace tessarin::engine::repos
