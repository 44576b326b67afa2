#include "engine/files/untracked_budget.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "engine/files/folder_walk.hpp"
#include "engine/files/ignore_rules.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::uint64_t entry_budget = 10000;
constexpr std::uint64_t byte_budget = 268435456;
constexpr std::uint64_t large_file = 8388608;

// Walks the folder (links not followed, ".git" entries not entered, git's
// ignore rules honoured) until it is over budget.
bool folder_over_budget(const std::filesystem::path& folder) {
  IgnoreRules rules(folder);
  std::uint64_t count = 0, bytes = 0;
  return !walk_breadth_first(folder, [&](const std::filesystem::path& path, bool is_folder) {
    if (path.filename() == ".git" || (rules.active() && rules.ignored(path))) return WalkStep::Skip;
    if (is_folder) return WalkStep::Enter;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return WalkStep::Skip;
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= large_file)
      bytes += static_cast<std::uint64_t>(st.st_size);
    if (count > entry_budget - 1 || bytes > byte_budget) return WalkStep::Stop;
    ++count;
    return WalkStep::Skip;
  });
}

}  // namespace

UntrackedClasses classify_untracked_paths(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                          const std::atomic<bool>& cancelled) {
  UntrackedClasses out;
  for (const auto& text : paths) {
    if (cancelled.load()) break;
    if (text.empty() || text.back() != '/') {
      out.other_paths.push_back(text);
      continue;
    }
    (folder_over_budget(root / text) ? out.oversized_folders : out.fitting_folders).push_back(text);
  }
  return out;
}

UntrackedBudget budget_untracked_groups(const std::filesystem::path& root, const std::vector<UntrackedGroup>& groups) {
  UntrackedBudget out;
  struct Load {
    std::uint64_t count = 0, bytes = 0;
  };
  std::vector<Load> loads(groups.size());
  Load total;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const auto& path : groups[g].paths) {
      struct stat st {};
      if (::lstat((root / path).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > large_file) {
          out.large_files.push_back(path);
          continue;
        }
        loads[g].bytes += static_cast<std::uint64_t>(st.st_size);
      }
      ++loads[g].count;
    }
    total.count += loads[g].count;
    total.bytes += loads[g].bytes;
  }
  auto over = [&] { return total.count > entry_budget || total.bytes > byte_budget; };
  if (!over()) return out;
  auto load_of = [&](std::size_t g) {
    return std::max(static_cast<double>(loads[g].count) / static_cast<double>(entry_budget),
                    static_cast<double>(loads[g].bytes) / static_cast<double>(byte_budget));
  };
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return load_of(a) > load_of(b); });
  for (auto g : order) {
    if (!over()) break;
    if (loads[g].count != 0 || loads[g].bytes != 0) out.excluded_groups.push_back(groups[g].name);
    total.count -= loads[g].count;
    total.bytes -= loads[g].bytes;
  }
  return out;
}

}  // namespace tessarin::engine::files
