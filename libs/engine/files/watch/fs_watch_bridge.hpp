// FsWatchBridge: the process's one place to hear about file changes under a
// folder. Services subscribe (`watch`) instead of opening watchers of their
// own; the bridge merges all subscriptions into the fewest watch roots (a
// folder under a recursively watched root gets no watch of its own), keeps
// one FileWatcher per root, applies changes of the subscription set in
// debounced batches (100 ms of quiet, at most about a second) on a thread
// named "fs-watch batch", routes every event to the subscriptions it
// concerns, and falls back to narrower roots when a root cannot be watched.
//
// A subscriber re-reads what it watches on every event whose `rescan` flag
// is set: it gets one when its coverage begins or changes (so a gap between
// subscribing and the watch is never silent) and when the kernel dropped
// events (queue overflow).
//
//   auto guard = FsWatchBridge::global()->watch(checkout, true, [tx](const WatchEvent& e) { tx.nudge(); });
//
// Sinks run on a watcher's thread (events) or the batch thread (rescans),
// possibly on several at once; they must not block (send on a channel,
// nudge). `watch` and dropping a guard take locks and may apply inline:
// call them from a blocking section, never while holding a sink's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/threads.hpp"
#include "engine/files/watch/file_watcher.hpp"

namespace tessarin::engine::files {

using WatchSink = std::function<void(const WatchEvent&)>;

class FsWatchBridge;

// Keeps its subscription alive; dropping it unsubscribes.
class WatchGuard {
public:
  WatchGuard() = default;
  WatchGuard(WatchGuard&& other) noexcept;
  WatchGuard& operator=(WatchGuard&& other) noexcept;
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;
  ~WatchGuard();

  // Whether a live watch covered the root after the last apply.
  bool covered() const;
  std::uint64_t id() const noexcept { return id_; }

private:
  friend class FsWatchBridge;
  WatchGuard(std::shared_ptr<FsWatchBridge> bridge, std::uint64_t id, std::shared_ptr<std::atomic<bool>> covered);
  void release();

  std::shared_ptr<FsWatchBridge> bridge_;
  std::uint64_t id_ = 0;
  std::shared_ptr<std::atomic<bool>> covered_;
};

struct FsWatchBridgeOptions {
  // Applies run on the batch thread after the debounce; without it nothing
  // applies until `apply()` is called (tests).
  bool batch_thread = true;
  std::chrono::milliseconds quiet{100};
  std::chrono::milliseconds max_wait{1000};
  // What `max_wait` is measured on (the quiet time is the batch thread's
  // own wait, in real time).
  std::reference_wrapper<const rt::Clock> clock;
};

class FsWatchBridge : public std::enable_shared_from_this<FsWatchBridge> {
public:
  // Created on first use, never torn down.
  static std::shared_ptr<FsWatchBridge> global();
  static std::shared_ptr<FsWatchBridge> create(FsWatchBridgeOptions options);
  FsWatchBridge(const FsWatchBridge&) = delete;
  FsWatchBridge& operator=(const FsWatchBridge&) = delete;
  ~FsWatchBridge();

  // Subscribes to changes of `path` (made canonical; kept as given when
  // that fails): with `recursive`, of everything below it but below the
  // folders `left_out` (each below `path`, as the canonical path names it),
  // else of the folder and its direct entries. The watch itself is set up
  // by the next apply.
  WatchGuard watch(const std::filesystem::path& path, bool recursive, WatchSink sink,
                   std::vector<std::filesystem::path> left_out = {});

  // Reconciles the watches with the subscriptions now, on this thread.
  void apply();

  // The roots with a live watch and their mode (tests, diagnostics).
  std::vector<std::pair<std::filesystem::path, bool>> watched_roots() const;

  // How a root is watched: alone, or with everything below it but the
  // folders left out (sorted).
  struct Mode {
    bool recursive = false;
    std::vector<std::filesystem::path> left_out;
    bool operator==(const Mode&) const = default;
  };

private:
  struct Subscription {
    std::filesystem::path root;
    WatchSink sink;
    std::shared_ptr<std::atomic<bool>> covered;
    bool recursive = false;
    std::vector<std::filesystem::path> left_out;
  };
  struct Table {
    std::mutex mutex;
    std::map<std::uint64_t, Subscription> subs;
    std::uint64_t next_id = 0;
  };

  explicit FsWatchBridge(FsWatchBridgeOptions options);
  friend class WatchGuard;
  void unsubscribe(std::uint64_t id);
  void schedule_apply();
  void batch_worker(std::stop_token stop);
  static void route(Table& table, const WatchItem& item);

  FsWatchBridgeOptions options_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();

  mutable std::mutex apply_mutex_;
  std::map<std::filesystem::path, std::unique_ptr<FileWatcher>> watchers_;  // under apply_mutex_
  std::map<std::filesystem::path, Mode> watched_;                           // under apply_mutex_
  std::set<std::filesystem::path> failed_;                                  // under apply_mutex_

  std::mutex batch_mutex_;
  std::uint64_t generation_ = 0;  // under batch_mutex_
  bool running_ = false;          // under batch_mutex_
  // The batch thread; the bridge's end stops it and waits for it. Last, so
  // it goes first.
  rt::ThreadGroup batch_threads_;
};

// Whether `path` equals `root` or lies below it, component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The git folder's references moved (or the watch asks for a rescan):
// `nudge` is called; for a trigger that re-reads refs.
WatchGuard watch_git_refs(FsWatchBridge& bridge, const std::filesystem::path& git_dir, std::function<void()> nudge);

}  // namespace tessarin::engine::files
