/*
 * Adapts the bridge to the callback form the space watchers take. Each call subscribes one folder
 * without recursion, and the returned pointer owns the guard.
 */
#include "engine/files/watch/folder_watch.hpp"

namespace tessarin::engine::files {

workspace::FolderWatch folder_watch(std::shared_ptr<FsWatchBridge> bridge) {
  return [bridge = std::move(bridge)](const std::filesystem::path& folder,
                                      std::function<void(const workspace::FolderEvent&)> on_event)
             -> Result<std::shared_ptr<void>> {
    auto sink = [on_event = std::move(on_event)](const WatchEvent& event) {
      on_event(workspace::FolderEvent{.rescan = event.rescan, .paths = event.paths});
    };
    auto guard = bridge->watch(folder, false, std::move(sink));
    // The pointer's type hides the guard; releasing the last copy ends the subscription.
    return std::shared_ptr<void>(std::make_shared<WatchGuard>(std::move(guard)));
  };
}

}  // namespace tessarin::engine::files
