// The replies of the repository, ref, history and worktree methods: one
// repository (`RepoInfo`), a branch with its worktree (`BranchEntry`), a
// page of the commit graph (`GitHistoryPage` of `GitCommit` with their
// `GitRefLabel`s and the `BranchComparison`), the branch after a switch,
// and a new worktree (`CreatedWorktree`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api {

struct RepoInfo {
  std::string path;
  std::string name;
  // Empty is an ordinary answer: the record declares the member optional with write_null, so the
  // key stays in the object with null as its value.
  std::optional<std::string> default_branch;
  friend bool operator==(const RepoInfo&, const RepoInfo&) = default;
};
TESSARIN_JSON_RECORD(RepoInfo, "RepoInfo", (path, "path", required), (name, "name", required),
                     (default_branch, "defaultBranch", optional, write_null));

struct BranchEntry {
  std::string name;
  bool current = false;
  std::optional<std::string> worktree_path;
  friend bool operator==(const BranchEntry&, const BranchEntry&) = default;
};
// worktreePath is declared default_absent where defaultBranch above uses write_null, so the two
// empty values follow different rules in JSON. Keep that difference in mind when copying a member
// from one record to the other.
TESSARIN_JSON_RECORD(BranchEntry, "BranchEntry", (name, "name", required), (current, "current", required),
                     (worktree_path, "worktreePath", default_absent));

enum class GitRefKind : std::uint8_t { Branch, Remote, Tag };
// The quoted words are the JSON values. Renaming an enumerator leaves the protocol alone, while
// changing a word changes what clients read.
TESSARIN_JSON_ENUM(GitRefKind, (Branch, "branch"), (Remote, "remote"), (Tag, "tag"));

struct GitRefLabel {
  GitRefKind kind = GitRefKind::Branch;
  std::string label;
  friend bool operator==(const GitRefLabel&, const GitRefLabel&) = default;
};
TESSARIN_JSON_RECORD(GitRefLabel, "GitRefLabel", (kind, "kind", required), (label, "label", required));

struct GitCommit {
  std::string sha;
  // A list because git allows any number of parents: none for a root commit, one for an ordinary
  // commit, two or more for a merge. The key is required, so a root commit still carries an empty
  // list.
  std::vector<std::string> parent_shas;
  std::string subject;
  std::string author_name;
  std::string author_email;
  std::string authored_at;  // strict ISO 8601, as git prints it
  std::vector<GitRefLabel> refs;
  // Memberwise and sensitive to order: two commits with the same sha compare unequal when their
  // refs differ or merely stand in another order.
  friend bool operator==(const GitCommit&, const GitCommit&) = default;
};
TESSARIN_JSON_RECORD(GitCommit, "GitCommit", (sha, "sha", required), (parent_shas, "parentShas", required),
                     (subject, "subject", required), (author_name, "authorName", required),
                     (author_email, "authorEmail", required), (authored_at, "authoredAt", required),
                     (refs, "refs", required));

struct BranchComparison {
  std::string base;
  // Both counts can be above zero at once, when the two sides have diverged: ahead 3 and behind 2
  // means three commits that base lacks and two that only base has.
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  friend bool operator==(const BranchComparison&, const BranchComparison&) = default;
};
TESSARIN_JSON_RECORD(BranchComparison, "BranchComparison", (base, "base", required), (ahead, "ahead", required),
                     (behind, "behind", required));

struct GitHistoryPage {
  std::vector<GitCommit> commits;
  std::vector<GitCommit> branch_tips;
  std::optional<std::string> head_sha;
  // An empty cursor and a cursor of 0 are different values, null and 0 in JSON, so test for
  // presence and not for a non-zero number.
  std::optional<std::uint64_t> next_cursor;
  std::optional<std::uint64_t> total_count;
  std::optional<std::uint64_t> head_commit_count;
  std::optional<BranchComparison> comparison;
  friend bool operator==(const GitHistoryPage&, const GitHistoryPage&) = default;
};
TESSARIN_JSON_RECORD(GitHistoryPage, "GitHistoryPage", (commits, "commits", required),
                     (branch_tips, "branchTips", required), (head_sha, "headSha", optional, write_null),
                     (next_cursor, "nextCursor", optional, write_null),
                     (total_count, "totalCount", optional, write_null),
                     (head_commit_count, "headCommitCount", optional, write_null),
                     (comparison, "comparison", default_absent));

// SwitchRef: the branch checked out afterwards, empty when HEAD is detached.
struct SwitchRefReply {
  // The member is required, so a detached HEAD arrives as an empty string under a present key;
  // readers test for emptiness, not for a missing key.
  std::string branch;
};
TESSARIN_JSON_RECORD(SwitchRefReply, "SwitchRefReply", (branch, "branch", required));

}  // namespace tessarin::api
