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
  // The s suffix matters: a plain literal turned into a string would end at its first NUL, and NUL
  // is what ends each record. In an entry the staged state comes before the working tree's. A
  // rename takes the next field as its old path, so two fields give one entry, and the two records
  // for "p" merge into one. Unknown letters, bad UTF-8 and cut output clear complete but keep the
  // entries that could be read.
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

TEST(GitStatus, TemporariesOfCutSavesAreLeftOut) {
  struct Case {
    std::string name;
    std::string output;
    std::string kept;
  };
  // Only untracked records whose file name has both the prefix and the ending are dropped, in
  // whatever folder they lie. In the rename case the second field looks like such a record but is
  // the rename's old path, so it stays and only the third goes.
  const std::vector<Case> cases = {
      {"none", " M a\0?? b\0"s, " M a\0?? b\0"s},
      {"untracked temporaries", "?? .tessarin-save-1.tmp\0 M a\0?? d/.tessarin-save-2.tmp\0"s, " M a\0"s},
      {"only temporaries", "?? .tessarin-save-1.tmp\0"s, ""},
      {"lookalikes stay", "?? .tessarin-save-1.txt\0?? d/tessarin-save-2.tmp\0"s,
       "?? .tessarin-save-1.txt\0?? d/tessarin-save-2.tmp\0"s},
      {"tracked stays", " M .tessarin-save-1.tmp\0"s, " M .tessarin-save-1.tmp\0"s},
      {"a rename's source is not a record", "R  new\0?? .tessarin-save-1.tmp\0?? .tessarin-save-2.tmp\0"s,
       "R  new\0?? .tessarin-save-1.tmp\0"s},
      {"a cut last record", " M a\0?? .tessarin-save-1.tmp"s, " M a\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(without_temp_saves(c.output), c.kept) << c.name;
}

TEST(GitStatus, HashTellsCompletenessApart) {
  std::vector<GitStatusEntry> entries = {{"a", {}, GitChangeKind::Added, GitChangeKind::Unchanged}};
  // Completeness is part of the hash, so a partly read status cannot pass for a full one with the
  // same entries.
  EXPECT_NE(status_hash(entries, true), status_hash(entries, false));
  EXPECT_EQ(status_hash(entries, true), status_hash(entries, true));
}

}  // namespace
}  // namespace tessarin::engine::diffs
