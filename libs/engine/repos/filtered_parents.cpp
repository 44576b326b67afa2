#include "engine/repos/filtered_parents.hpp"

#include <algorithm>
#include <span>

namespace tessarin::engine::repos {

namespace {

// An ordered list holding each id once. Most lists hold one or two ids, so
// the index is built only once a list grows past a few.
class IdList {
public:
  void add(std::string_view id) {
    if (contains(id)) return;
    ids_.push_back(id);
    if (!index_.empty()) index_.insert(id);
    else if (ids_.size() == indexed_from) index_.insert(ids_.begin(), ids_.end());
  }
  void add_all(std::span<const std::string_view> ids) {
    for (auto id : ids) add(id);
  }
  std::vector<std::string_view>& ids() { return ids_; }

private:
  static constexpr std::size_t indexed_from = 16;
  bool contains(std::string_view id) const {
    if (!index_.empty()) return index_.contains(id);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }
  std::vector<std::string_view> ids_;
  std::unordered_set<std::string_view> index_;
};

// One commit on the current walk: its parents, the next one to look at and
// the nearest shown ancestors gathered so far.
struct Frame {
  std::string_view id;
  const std::vector<std::string>* parents;
  std::size_t next = 0;
  IdList result;
};

// The memo's entry for an unshown commit of the graph, walked now unless an
// earlier walk of the request left it. Memo keys and values view the
// commits' own strings.
const std::vector<std::string_view>& resolve(CommitGraph::const_iterator start, const ShownCommits& shown,
                                             const CommitGraph& graph, NearestShownMemo& memo) {
  if (auto known = memo.find(start->first); known != memo.end()) return known->second;
  std::unordered_set<std::string_view> on_path{start->first};
  std::vector<Frame> stack;
  stack.push_back({start->first, &start->second->parent_shas});
  while (true) {
    Frame& top = stack.back();
    if (top.next < top.parents->size()) {
      const std::string_view parent = (*top.parents)[top.next++];
      auto commit = graph.find(parent);
      if (commit == graph.end() || shown.contains(parent)) {
        top.result.add(parent);
      } else if (auto known = memo.find(parent); known != memo.end()) {
        top.result.add_all(known->second);
      } else if (on_path.insert(commit->first).second) {
        stack.push_back({commit->first, &commit->second->parent_shas});
      }
      // A parent already on the path (a cycle, which git never writes)
      // adds nothing.
      continue;
    }
    Frame done = std::move(top);
    stack.pop_back();
    on_path.erase(done.id);
    auto& stored = memo[done.id];
    stored = std::move(done.result.ids());
    if (stack.empty()) return stored;
    stack.back().result.add_all(stored);
  }
}

}  // namespace

std::vector<std::string_view> nearest_shown(std::string_view id, const ShownCommits& shown, const CommitGraph& graph,
                                            NearestShownMemo& memo) {
  auto commit = graph.find(id);
  if (commit == graph.end() || shown.contains(id)) return {id};
  return resolve(commit, shown, graph, memo);
}

std::vector<api::GitCommit> rewrite_filtered_parents(const std::vector<api::GitCommit>& commits,
                                                     const ShownCommits& shown, const CommitGraph& graph,
                                                     NearestShownMemo& memo) {
  std::vector<api::GitCommit> out;
  for (const auto& c : commits) {
    if (!shown.contains(c.sha)) continue;
    IdList parents;
    for (const auto& parent : c.parent_shas) {
      auto commit = graph.find(parent);
      if (commit == graph.end() || shown.contains(parent)) parents.add(parent);
      else parents.add_all(resolve(commit, shown, graph, memo));
    }
    api::GitCommit kept = c;
    kept.parent_shas.assign(parents.ids().begin(), parents.ids().end());
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace tessarin::engine::repos
