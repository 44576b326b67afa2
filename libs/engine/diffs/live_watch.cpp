#include "engine/diffs/live_watch.hpp"

#include <deque>
#include <vector>

#include "base/log/log.hpp"
#include "engine/git/checkout_place.hpp"

namespace tessarin::engine::diffs {

namespace {

constexpr std::string_view log_target = "tessarin_engine::diff_sync";

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real;
}

bool real_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

// The folders at any depth below `folder` (links not followed, `left_out`
// and what lies below it not counted), counted until they pass `most`.
std::size_t folders_below(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& left_out,
                          std::size_t most) {
  std::deque<std::filesystem::path> queue{folder};
  std::size_t count = 0;
  while (!queue.empty()) {
    auto dir = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (left_out && it->path() == *left_out) continue;
      if (++count > most) return count;
      queue.push_back(it->path());
    }
  }
  return count;
}

struct FolderWatch {
  std::filesystem::path folder;
  bool recursive = false;
};

// The folders of a git folder whose changes alter what the diff or the
// untracked listing shows, never its object store (loose objects, packs,
// LFS files) nor its logs: its own entries (HEAD, index, packed-refs,
// config), its `info` (exclude, sparse-checkout) and its refs; of every
// submodule's git folder below `modules`, what moves the commit the diff
// shows for it (its entries, HEAD and packed-refs among them, and its
// refs; the diff leaves a submodule's work tree, and so its own index,
// exclude rules and submodules, alone). The refs and the module folders
// share one budget of folders; a refs tree that does not fit is watched
// without its subfolders, a module that does not fit is not watched live
// (both ride the repair tick).
class GitFolderPlan {
public:
  std::vector<FolderWatch> watches;

  void own_entries(const std::filesystem::path& git) {
    if (real_folder(git)) watches.push_back({git, false});
  }

  void common_entries(const std::filesystem::path& common) {
    own_entries(common);
    own_entries(common / "info");
    refs(common / "refs");
  }

  // The git folders of submodules below `modules`, whose names may hold
  // slashes (`modules/a/b`).
  void modules(const std::filesystem::path& top) {
    std::deque<std::filesystem::path> queue;
    if (real_folder(top)) queue.push_back(top);
    while (!queue.empty()) {
      auto dir = std::move(queue.front());
      queue.pop_front();
      if (!take()) return;
      watches.push_back({dir, false});  // a module's folder coming or going
      std::error_code ec;
      std::filesystem::directory_iterator it(dir, ec);
      if (ec) continue;
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!real_folder(it->path())) continue;
        std::error_code head_ec;
        if (!std::filesystem::exists(it->path() / "HEAD", head_ec)) {
          queue.push_back(it->path());  // a step of a module's name
          continue;
        }
        if (!take()) return;
        own_entries(it->path());
        refs(it->path() / "refs");
      }
    }
  }

private:
  std::size_t budget_ = most_watched_folders;
  bool out_of_budget_ = false;

  // One folder of the budget, if any is left.
  bool take() {
    if (budget_ == 0) {
      if (!out_of_budget_)
        LOG_INFO(log_target, "diff-sync: submodules' git folders too many to watch live; they ride the repair tick",
                 {"watched", std::to_string(watches.size())});
      out_of_budget_ = true;
      return false;
    }
    --budget_;
    return true;
  }

  void refs(const std::filesystem::path& folder) {
    if (!real_folder(folder)) return;
    const auto below = folders_below(folder, std::nullopt, budget_);
    const bool fits = below <= budget_;
    if (fits) {
      budget_ -= below;
    } else {
      LOG_INFO(log_target, "diff-sync: refs too many to watch live below their folder", {"path", folder.string()});
    }
    watches.push_back({folder, fits});
  }
};

}  // namespace

bool tree_too_large(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& left_out) {
  return folders_below(folder, left_out, most_watched_folders) > most_watched_folders;
}

TreeWatchFactory bridge_tree_watch(std::shared_ptr<files::FsWatchBridge> bridge) {
  return [bridge](const std::filesystem::path& root, const std::filesystem::path& git_dir,
                  std::function<void()> on_change) -> std::shared_ptr<void> {
    auto sink = [on_change](const files::WatchEvent& event) {
      // Reading a file changes nothing the diff shows.
      if (event.kind != files::EventKind::Access) on_change();
    };
    auto guards = std::make_shared<std::vector<files::WatchGuard>>();
    const auto tree = canonical_or_given(root);
    const auto git = canonical_or_given(git_dir);
    // The git folder inside the work tree is not the work tree's: however
    // many objects it holds, it is watched through its entries below.
    std::optional<std::filesystem::path> inside;
    if (files::lies_under(git, tree) && git != tree) inside = git;
    if (tree_too_large(tree, inside)) {
      LOG_INFO(log_target, "diff-sync: work tree too large to watch live; its edits ride the repair tick",
               {"path", tree.string()});
    } else {
      std::vector<std::filesystem::path> left_out;
      if (inside) left_out.push_back(*inside);
      guards->push_back(bridge->watch(tree, true, sink, std::move(left_out)));
    }
    // A linked worktree's own git folder holds its HEAD, index and the git
    // folders of its submodules; the common folder the rest.
    const auto common = canonical_or_given(git::common_git_dir(git));
    GitFolderPlan plan;
    if (common != git) plan.own_entries(git);
    plan.common_entries(common);
    plan.modules(git / "modules");
    for (auto& watch : plan.watches) guards->push_back(bridge->watch(watch.folder, watch.recursive, sink));
    return guards;
  };
}

}  // namespace tessarin::engine::diffs
