#include "engine/diffs/live_watch.hpp"

#include <deque>

namespace tessarin::engine::diffs {

bool tree_too_large(const std::filesystem::path& folder) {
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
      if (++count > most_watched_folders) return true;
      queue.push_back(it->path());
    }
  }
  return false;
}

TreeWatchFactory bridge_tree_watch(std::shared_ptr<files::FsWatchBridge> bridge) {
  return [bridge](const std::filesystem::path& root, std::function<void()> on_change) -> std::shared_ptr<void> {
    auto guard = bridge->watch(root, true, [on_change](const files::WatchEvent& event) {
      // Reading a file changes nothing the diff shows.
      if (event.kind != files::EventKind::Access) on_change();
    });
    return std::make_shared<files::WatchGuard>(std::move(guard));
  };
}

}  // namespace tessarin::engine::diffs
