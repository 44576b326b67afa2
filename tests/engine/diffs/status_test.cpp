// Reading git's porcelain status: the states, renames, merges and records
// that cannot be read.
#include <gtest/gtest.h>

#include "engine/diffs/git_status.hpp"

namespace tessarin::engine::diffs {
namespace {

using api::GitChangeKind;
using namespace std::string_literals;

TEST(GitStatus, ParsesRecordsIntoEntries) {
  struct Case {
    std::string name;
    std::string output;
    bool cut;
    std::vector<GitStatusEntry> entries;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"clean", "", false, {}, true},
      {"rename", "R  new.txt\0old.txt\0"s, false,
       {{"new.txt", "old.txt", GitChangeKind::Renamed, GitChangeKind::Unchanged}}, true},
      {"unmerged", "UU both.txt\0"s, false, {{"both.txt", {}, GitChangeKind::Unmerged, GitChangeKind::Unmerged}}, true},
      {"unknown letter skipped", "X  odd\0 M ok.txt\0"s, false,
       {{"ok.txt", {}, GitChangeKind::Unchanged, GitChangeKind::Modified}}, false},
      {"deleted and untracked merge", "D  p\0?? p\0"s, false, {{"p", {}, GitChangeKind::Deleted, GitChangeKind::Untracked}},
       true},
      {"cut", " M a\0"s, true, {{"a", {}, GitChangeKind::Unchanged, GitChangeKind::Modified}}, false},
      {"invalid utf-8", " M \xff\0 M b\0"s, false, {{"b", {}, GitChangeKind::Unchanged, GitChangeKind::Modified}}, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_git_status(c.output, c.cut);
    EXPECT_EQ(parsed.entries, c.entries) << c.name;
    EXPECT_EQ(parsed.complete, c.complete) << c.name;
  }
}

TEST(GitStatus, HashTellsCompletenessApart) {
  std::vector<GitStatusEntry> entries = {{"a", {}, GitChangeKind::Added, GitChangeKind::Unchanged}};
  EXPECT_NE(status_hash(entries, true), status_hash(entries, false));
  EXPECT_EQ(status_hash(entries, true), status_hash(entries, true));
}

}  // namespace
}  // namespace tessarin::engine::diffs
