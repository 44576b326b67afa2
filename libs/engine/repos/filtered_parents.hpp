// Parent rewriting for a filtered history: each shown commit's parents are
// replaced by its nearest shown ancestors, the first shown commits reached
// back through commits that are not shown, so that the shown commits stay
// connected to each other.
//
// One `NearestShownMemo` per history request: commits that share unshown
// ancestry reuse one walk, so a request costs time linear in the history
// however many commits match. The walk keeps its own stack, so a long run of
// unshown commits cannot exhaust the call stack.
//
// Pure functions over borrowed data; the views in the memo point into the
// commits and live as long as they do.
#pragma once

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/repos/repo_replies.hpp"

namespace tessarin::engine::repos {

using ShownCommits = std::unordered_set<std::string_view>;
// Commit id to its commit, over every loaded commit.
using CommitGraph = std::unordered_map<std::string_view, const api::GitCommit*>;
// Unshown commit id to its nearest shown ancestors, as resolved so far.
using NearestShownMemo = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// The nearest shown ancestors of `id`, first parent's side first, each once:
// `id` itself when it is shown or not in `graph` (outside the loaded
// history); none when its ancestry ends at root commits.
std::vector<std::string_view> nearest_shown(std::string_view id, const ShownCommits& shown, const CommitGraph& graph,
                                            NearestShownMemo& memo);

// The shown commits of `commits`, in order, each a copy whose parents are
// its parents' nearest shown ancestors (each once, in order of discovery).
std::vector<api::GitCommit> rewrite_filtered_parents(const std::vector<api::GitCommit>& commits,
                                                     const ShownCommits& shown, const CommitGraph& graph,
                                                     NearestShownMemo& memo);

}  // namespace tessarin::engine::repos
