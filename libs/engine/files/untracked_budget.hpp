// The budget of untracked files that a turn snapshot may take (at most
// 10,000 entries and 256 MiB, no single file over 8 MiB): a first scan
// sorts git's untracked list into folders too large to take, folders that
// fit and plain paths; a second measures groups of candidate files, sets
// aside files too large on their own and names the groups to leave out,
// largest load first, until the rest fits.
//
// Blocking file-system work for the blocking pool; never fails (entries
// that cannot be read count as absent). No shared state.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace tessarin::engine::files {

struct UntrackedClasses {
  std::vector<std::string> oversized_folders;
  std::vector<std::string> fitting_folders;
  std::vector<std::string> other_paths;
};

// `paths` as git lists them (untracked folders end in "/"); stops between
// paths once `cancelled` is set.
UntrackedClasses classify_untracked_paths(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                          const std::atomic<bool>& cancelled);

struct UntrackedGroup {
  std::string name;
  std::vector<std::string> paths;
};

struct UntrackedBudget {
  std::vector<std::string> large_files;
  std::vector<std::string> excluded_groups;
};

UntrackedBudget budget_untracked_groups(const std::filesystem::path& root, const std::vector<UntrackedGroup>& groups);

}  // namespace tessarin::engine::files
