// SpaceWatchers: keeps the git identity of every space this device hosts up
// to date and removes this device's chats whose space is gone.
//
// One sweep task follows the registry's spaces: it keeps one entry per
// space of this device, re-triggers every space every 120 seconds and then
// runs the orphan sweep. Each entry has a task that stamps its space 500 ms
// after the last trigger of a burst (triggers come at creation, every 120
// seconds, and from a ".git" change in the space's folder when a folder
// watch is given). Tasks hold the service and entries weakly: dropping the
// service (or an entry) ends them. The entries' lock is held by `sync` and
// by the periodic trigger only; no stamp or wait happens under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {

inline constexpr std::chrono::seconds space_sweep_period{120};
inline constexpr std::chrono::milliseconds space_debounce{500};

// What the file-change watcher reports of a space's folder: events were lost
// (look again), and the paths that changed.
struct FolderEvent {
  bool rescan = false;
  std::vector<std::filesystem::path> paths{};
};

// Registers a watch of `folder` calling `on_event` for each event; the
// watch lasts as long as the returned handle. Blocking.
using FolderWatch =
    std::function<Result<std::shared_ptr<void>>(const std::filesystem::path& folder,
                                                 std::function<void(const FolderEvent&)> on_event)>;

// Looks at the space's folder and writes its git identity into its row.
using SpaceStamp = std::function<rt::Awaitable<void>(std::string space_id, std::filesystem::path folder)>;

struct SpaceWatchersOptions {
  std::shared_ptr<Registry> registry{};
  SpaceStamp stamp{};
  FolderWatch watch_folder{};  // none: spaces are stamped at creation and every 120 s only
  rt::Executor executor{};
};

class SpaceWatchers : public std::enable_shared_from_this<SpaceWatchers> {
public:
  // Creates the service and starts its sweep task.
  static std::shared_ptr<SpaceWatchers> start(SpaceWatchersOptions options);
  ~SpaceWatchers();

  // Keeps one entry for each of `spaces` hosted by this device: new ones get
  // their task, a trigger and their folder watch; the others are dropped.
  void sync(const std::vector<registry::Space>& spaces);
  // Ends the sweep task.
  void shutdown();
  // The spaces that have an entry (for tests and logs).
  std::vector<std::string> watched() const;

  explicit SpaceWatchers(SpaceWatchersOptions options);

  // One hosted space: its folder (as its row had it when the entry was
  // made), its trigger and its folder watch.
  struct SpaceWatch;

private:
  void trigger_all();
  friend rt::Awaitable<void> run_spaces_sweep(std::weak_ptr<SpaceWatchers> service,
                                              rt::WatchReceiver<SpaceList> spaces,
                                              rt::WatchReceiver<bool> stopped);

  SpaceWatchersOptions options_;
  rt::WatchSender<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SpaceWatch>> entries_;  // under mutex_
};

// Deletes the registry rows of this device's chats whose space no longer
// exists, once the registry is complete enough to tell (no room, or a room
// client that has synced). Returns the chats deleted.
std::vector<std::string> sweep_orphaned_chats(Registry& registry);

}  // namespace tessarin::engine::workspace
