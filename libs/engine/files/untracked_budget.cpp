/*
 * Measures the groups under the root with lstat, then drops whole groups, heaviest first, until
 * both the entry and the byte total fit. A total exactly at its budget still fits.
 */
#include "engine/files/untracked_budget.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>

namespace tessarin::engine::files {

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
        // Such a file is reported by itself and adds nothing to its group's load, so it cannot
        // push the group out.
        if (static_cast<std::uint64_t>(st.st_size) > largest_untracked_file) {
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
  auto over = [&] { return total.count > untracked_file_budget || total.bytes > untracked_byte_budget; };
  if (!over()) return out;
  // The larger of the two budget shares: 5,000 entries and 192 MiB give max(0.5, 0.75) = 0.75.
  auto load_of = [&](std::size_t g) {
    return std::max(static_cast<double>(loads[g].count) / static_cast<double>(untracked_file_budget),
                    static_cast<double>(loads[g].bytes) / static_cast<double>(untracked_byte_budget));
  };
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so groups of equal load are excluded in the order the caller listed them.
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
