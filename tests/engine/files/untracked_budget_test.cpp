// The untracked-file budget of turn snapshots on real folders (the folders
// a snapshot takes or leaves whole are the diff tests').
#include <gtest/gtest.h>

#include "engine/files/untracked_budget.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(UntrackedBudget, GroupsAreLeftOutLargestLoadFirst) {
  TempDir dir;
  std::vector<std::string> a, b, c;
  for (int i = 0; i < 6000; ++i) a.push_back("a" + std::to_string(i));
  for (int i = 0; i < 5000; ++i) c.push_back("c" + std::to_string(i));
  for (const auto& p : a) write_file(dir / p, "");
  for (const auto& p : c) write_file(dir / p, "");
  for (int i = 0; i < 100; ++i) {
    b.push_back("b" + std::to_string(i));
    std::filesystem::resize_file((write_file(dir / b.back(), ""), dir / b.back()), 2 * 1024 * 1024);
  }
  b.push_back("huge");
  write_file(dir / "huge", "");
  std::filesystem::resize_file(dir / "huge", 9 * 1024 * 1024);
  auto budget = budget_untracked_groups(dir.path(), {{"A", a}, {"B", b}, {"C", c}, {"gone", {"missing"}}});
  EXPECT_EQ(budget.large_files, (std::vector<std::string>{"huge"}));
  EXPECT_EQ(budget.excluded_groups, (std::vector<std::string>{"B", "A"}));
}

}  // namespace
}  // namespace tessarin::engine::files
