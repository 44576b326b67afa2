// The budget of untracked files that a turn snapshot may take: at most
// 10,000 entries and 256 MiB, no single file over 8 MiB. The snapshot lists
// its candidate groups (an untracked file, or a folder with the files git
// lists under it); this measures them, sets aside files too large on their
// own and names the groups to leave out, largest load first, until the rest
// fits.
//
// Blocking file-system work for the blocking pool; never fails (entries
// that cannot be read count as absent). No shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessarin::engine::files {

inline constexpr std::uint64_t largest_untracked_file = 8 * 1024 * 1024;
inline constexpr std::size_t untracked_file_budget = 10000;
inline constexpr std::uint64_t untracked_byte_budget = 256ull * 1024 * 1024;

struct UntrackedGroup {
  std::string name;
  std::vector<std::string> paths;
};

struct UntrackedBudget {
  std::vector<std::string> large_files;
  std::vector<std::string> excluded_groups;
};

// Entries are looked at without following links; each counts once, a
// regular file also with its size.
UntrackedBudget budget_untracked_groups(const std::filesystem::path& root, const std::vector<UntrackedGroup>& groups);

}  // namespace tessarin::engine::files
