// Commit graphs for the filtered history: a merge-heavy history made in
// memory, in the order `git log --topo-order` lists it (newest first), and
// the filter's parents found by a fresh walk for every shown commit, the
// plain reading against which the memoised rewrite is checked and timed.
//
// Header-only; pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/repos/repo_replies.hpp"

namespace tessarin::test {

// `epochs` rounds of: a run of `run` unshown "work" commits on the main line,
// every fourth of them merging a short unshown side branch that forked two
// commits earlier; then `fixes` branches forked from the run's top, each one
// "fix" commit, merged back one by one ("Merge fix"). The query "fix" shows
// the fixes and their merges, so every fix of a round shares the round's
// unshown run. The first commit is the root.
inline std::vector<api::GitCommit> merge_heavy_history(std::size_t epochs, std::size_t run, std::size_t fixes) {
  std::vector<api::GitCommit> made;  // oldest first
  auto add = [&](std::string subject, std::vector<std::string> parents) {
    std::string sha = "c" + std::to_string(made.size());
    made.push_back(api::GitCommit{sha, std::move(parents), std::move(subject), "", "", "", {}});
    return sha;
  };
  std::string tip = add("root", {});
  std::vector<std::string> line{tip};
  for (std::size_t e = 0; e < epochs; ++e) {
    for (std::size_t i = 0; i < run; ++i) {
      if (i % 4 == 3 && line.size() >= 3) {
        const auto side = add("side work", {line[line.size() - 3]});
        tip = add("Merge side", {tip, side});
      } else {
        tip = add("work", {tip});
      }
      line.push_back(tip);
    }
    const std::string top = tip;
    for (std::size_t f = 0; f < fixes; ++f) {
      const auto fix = add("fix " + std::to_string(f), {top});
      tip = add("Merge fix", {tip, fix});
    }
    line.push_back(tip);
  }
  return {made.rbegin(), made.rend()};
}

// The shown commits of `commits` in order, each with its parents replaced by
// the shown commits (or commits outside `commits`) reached back through
// unshown ones, found by a fresh depth-first walk per commit.
inline std::vector<api::GitCommit> parents_by_fresh_walks(const std::vector<api::GitCommit>& commits,
                                                          const std::unordered_set<std::string_view>& shown) {
  std::unordered_map<std::string_view, const api::GitCommit*> by_id;
  for (const auto& c : commits) by_id.emplace(c.sha, &c);
  std::vector<api::GitCommit> out;
  for (const auto& c : commits) {
    if (!shown.contains(c.sha)) continue;
    api::GitCommit kept = c;
    kept.parent_shas.clear();
    std::unordered_set<std::string_view> visited, added;
    std::vector<std::string_view> stack(c.parent_shas.rbegin(), c.parent_shas.rend());
    while (!stack.empty()) {
      const auto id = stack.back();
      stack.pop_back();
      if (!visited.insert(id).second) continue;
      auto found = by_id.find(id);
      if (found == by_id.end() || shown.contains(id)) {
        if (added.insert(id).second) kept.parent_shas.emplace_back(id);
        continue;
      }
      const auto& parents = found->second->parent_shas;
      stack.insert(stack.end(), parents.rbegin(), parents.rend());
    }
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace tessarin::test
