#include "engine/diffs/live_watch.hpp"

#include <deque>
#include <vector>

#include "base/log/log.hpp"
#include "engine/repos/checkout_place.hpp"

namespace tessarin::engine::diffs {

namespace {

constexpr std::string_view log_target = "tessarin_engine::diff_sync";

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real;
}

}  // namespace

bool tree_too_large(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& left_out) {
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
      if (++count > most_watched_folders) return true;
      queue.push_back(it->path());
    }
  }
  return false;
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
    // HEAD and index (a linked worktree's own); packed-refs and the main
    // worktree's HEAD in the common folder; every ref.
    guards->push_back(bridge->watch(git, false, sink));
    const auto common = canonical_or_given(repos::common_git_dir(git));
    if (common != git) guards->push_back(bridge->watch(common, false, sink));
    const auto refs = common / "refs";
    const bool refs_too_large = tree_too_large(refs);
    if (refs_too_large)
      LOG_INFO(log_target, "diff-sync: refs too many to watch live below their folder", {"path", refs.string()});
    guards->push_back(bridge->watch(refs, !refs_too_large, sink));
    return guards;
  };
}

}  // namespace tessarin::engine::diffs
