// WorkspaceFileWatcher: the live watch of one checkout that every
// WatchWorkspaceFiles stream of that checkout shares. It owns an inotify
// watcher on the checkout (absent when the checkout holds more than 8000
// folders, or the watch failed), a task that turns the watcher's events
// into change lists (bursts end after 100 ms of quiet or one second; one
// change per path; a resync on overflow and every 120 seconds), and the
// broadcast of numbered items (64 kept per stream; a stream that falls
// further behind gets a resync).
//
// The publish lock orders numbering against subscribing, so sequences are
// dense and a new stream misses nothing after its first item. Events reach
// the task through a bounded queue (256); a full queue drops the event and
// asks for a resync. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/files/workspace_file_replies.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/task.hpp"
#include "engine/files/data_folder_fence.hpp"
#include "engine/files/watch/file_watcher.hpp"

namespace tessarin::engine::files {

struct QueuedEvent {
  WatchItem item;
  rt::Instant at;
};

// How long a burst waits for quiet, the longest burst, and the repair
// resync period.
struct BurstTimings {
  rt::Duration quiet = std::chrono::milliseconds(100);
  rt::Duration budget = std::chrono::seconds(1);
  rt::Duration repair = std::chrono::seconds(120);
};

class WorkspaceFileWatcher : public std::enable_shared_from_this<WorkspaceFileWatcher> {
public:
  // `fence`: the engine's data folder, when it lies below the root; nothing
  // of it is told.
  WorkspaceFileWatcher(std::string checkout_id, std::filesystem::path root, rt::CancellationToken stop,
                       std::optional<DataFolderFence> fence = std::nullopt);
  ~WorkspaceFileWatcher();

  const std::string& checkout_id() const noexcept { return checkout_id_; }
  const std::filesystem::path& root() const noexcept { return root_; }
  const rt::CancellationToken& stop_token() const noexcept { return stop_; }

  // Starts the live watch (unless `live` is false) and the task.
  void start(const rt::Executor& executor, const rt::Clock& clock, bool live, BurstTimings timings = {});

  // Numbers and broadcasts one item; dropped (its number used) when no
  // stream listens.
  void publish_change(bool resync_required, std::vector<api::WorkspaceFileChange> changes);

  // A receiver after the last item sent, and that item's sequence.
  std::pair<rt::BroadcastReceiver<api::WorkspaceWatchItem>, std::uint64_t> subscribe_receiver();

  std::atomic<std::size_t> subscribers{0};

  // Fires the stop signal and closes the live watcher.
  void stop_now();

  // What the live watcher's thread shares with the task.
  struct Signals {
    std::atomic<bool> rescan_needed{false};
    rt::Notify overflow;
  };

private:
  static rt::Awaitable<void> run(std::weak_ptr<WorkspaceFileWatcher> weak, std::shared_ptr<Signals> signals,
                                 rt::Receiver<QueuedEvent> events, const rt::Clock& clock, bool live,
                                 BurstTimings timings, rt::CancellationToken stop);
  void flush(const std::vector<QueuedEvent>& burst);

  const std::string checkout_id_;
  const std::filesystem::path root_;
  const std::optional<DataFolderFence> fence_;
  const rt::CancellationToken stop_;

  std::mutex publish_mutex_;
  std::uint64_t last_sequence_ = 0;  // under publish_mutex_
  rt::BroadcastSender<api::WorkspaceWatchItem> broadcast_{64};

  std::mutex live_mutex_;
  std::unique_ptr<FileWatcher> live_;  // under live_mutex_
  std::optional<rt::JoinHandle<void>> task_;

  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
};

// The change list of one burst of watcher events below `root` (sorted by
// path, one change per path; none inside the data folder `fence` guards)
// and whether a watcher error was among them.
struct BurstChanges {
  std::vector<api::WorkspaceFileChange> changes;
  bool error_seen = false;
};
BurstChanges normalize_burst(const std::filesystem::path& root, const std::vector<WatchItem>& burst,
                             const DataFolderFence* fence = nullptr);

}  // namespace tessarin::engine::files
