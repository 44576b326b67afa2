// WorkspaceSearchHost: the engine's search indexes, one per folder, shared
// between requests. At most 7 folder indexes are held (the least recently
// used goes first) and an index unused for 15 minutes is dropped by the
// reaper thread; dropping one (stopping its scan, freeing its memory,
// trimming the allocator) runs on a thread of its own, never on a request's
// thread or under the host's lock. Each index follows the file watch
// (`files::FsWatchBridge`): changed paths are applied before the next search
// uses the index, so new, renamed and deleted files show without a rescan.
//
// The home folder is never given to the finder: a separate walk (skipping
// hidden, package, cache and cloud-sync folders, at most 250000 entries,
// redone at most once a minute) serves its file-name searches.
//
// Safe for concurrent use; every operation blocks (callers run it on the
// blocking pool). `entries` and the home slot have a lock each, never held
// together. Shared as std::shared_ptr; the reaper holds only a weak one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/threads.hpp"
#include "engine/files/watch/fs_watch_bridge.hpp"
#include "engine/search/finder.hpp"
#include "engine/search/name_search.hpp"

namespace tessarin::engine::search {

using SearchInstant = rt::Instant;

// One folder's index. Its finder is taken out when the host releases it;
// holders after that see an index without state (no matches, still
// "indexing").
class IndexHandle {
public:
  explicit IndexHandle(std::unique_ptr<Finder> finder) : finder_(std::move(finder)) {}
  ~IndexHandle();

  // Runs fn(Finder*) under the shared lock; the finder is null once taken out.
  template <class Fn>
  decltype(auto) with_finder(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(finder_.get());
  }
  // Takes the finder out (and the watch with it) under the exclusive lock.
  std::unique_ptr<Finder> take();

  // The file watch's sink side: paths that changed below the root, or a
  // rescan. Never blocks.
  void note_change(std::vector<std::string> rel_paths, bool rescan);
  // Applies what the watch noted to the finder; called before each search.
  void catch_up();
  void set_watch(std::unique_ptr<files::WatchGuard> guard);

private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<Finder> finder_;
  std::unique_ptr<files::WatchGuard> watch_;
  std::mutex pending_mu_;
  std::vector<std::string> pending_;
  bool rescan_ = false;
};
using WorkspaceSearchIndex = std::shared_ptr<IndexHandle>;

struct HomeEntry {
  std::string path;   // below the home folder, "/" between names
  std::string lower;  // lower case
  bool is_directory = false;
};

struct HomeFolderIndex {
  std::vector<HomeEntry> entries;
  SearchInstant built_at;
};

struct FileMatch {
  std::string path;
  int score = 0;
  bool is_directory = false;
  friend bool operator==(const FileMatch&, const FileMatch&) = default;
};

struct FileSearchResult {
  std::vector<FileMatch> matches;
  bool indexing = false;
};

struct SearchHostOptions {
  std::optional<std::string> home;  // canonical; absent when it could not be learned
  std::reference_wrapper<const rt::Clock> clock;  // idleness and ages; must outlive the host
  // Times the waits for a scan and the content search's budget: that work
  // runs on real threads, so a test's simulated clock must not stand here.
  std::reference_wrapper<const rt::Clock> scan_clock;
  // The file watch the indexes follow; none: indexes do not follow changes.
  std::shared_ptr<files::FsWatchBridge> watch;
  bool reaper = true;  // false: sweeps only through `sweep()` (tests)
  std::size_t home_entry_cap = 250000;
  // The engine's data folder, which no index or walk enters.
  std::optional<files::DataFolderFence> fence;
};

class WorkspaceSearchHost : public std::enable_shared_from_this<WorkspaceSearchHost> {
public:
  static constexpr std::size_t max_indexes = 7;
  static constexpr std::chrono::seconds idle_limit{900};
  static constexpr std::chrono::seconds reaper_period{60};
  static constexpr std::chrono::seconds home_refresh_age{60};

  static std::shared_ptr<WorkspaceSearchHost> create(SearchHostOptions options);
  ~WorkspaceSearchHost();
  WorkspaceSearchHost(const WorkspaceSearchHost&) = delete;
  WorkspaceSearchHost& operator=(const WorkspaceSearchHost&) = delete;

  bool is_home(const std::string& path) const;
  const std::optional<std::string>& home() const { return options_.home; }
  const files::DataFolderFence* fence() const { return options_.fence ? &*options_.fence : nullptr; }

  // Gets or creates the index of `path` (absolute, canonical); `pin` marks
  // it warmed up. The error is the finder's refusal.
  Result<WorkspaceSearchIndex> index_for(const std::string& path, bool pin);
  // The latest finished walk of the home folder `path`, starting a walk
  // when none exists or the last is 60 s old; waits at most `wait` when
  // there is none yet.
  std::shared_ptr<const HomeFolderIndex> home_index(const std::string& path, bool pin,
                                                    std::chrono::milliseconds wait);
  // Whether the index's first scan has finished (now, or within `wait`).
  static bool wait_for_scan(const rt::Clock& clock, const WorkspaceSearchIndex& index, std::chrono::milliseconds wait);
  const rt::Clock& scan_clock() const { return options_.scan_clock; }
  // Drops an index away from the caller; `reason` is "capacity", "idle" or "released".
  void release(const std::string& path, WorkspaceSearchIndex index, const std::string& reason);
  // Drops the index of `path` (or the home slot) unless it was warmed up.
  void release_unpinned(const std::string& path);

  // The one file-name query every name search uses.
  Result<FileSearchResult> query_files(const std::string& folder, std::string_view query, std::size_t limit,
                                       FileMatchKind kind, std::chrono::milliseconds wait);

  // One sweep of the reaper (also run by the reaper thread every 60 s).
  void sweep();
  // The folders with an index (tests, diagnostics).
  std::vector<std::string> indexed_folders() const;

private:
  struct Entry {
    WorkspaceSearchIndex index;
    SearchInstant last_used;
    bool pinned = false;
  };
  struct HomeSlot {
    std::optional<SearchInstant> last_used;
    std::shared_ptr<const HomeFolderIndex> index;
    std::shared_ptr<std::atomic<bool>> scan;  // the walk in progress
    bool pinned = false;
  };
  // Starts fn on a thread of the host's own; false when it could not start.
  template <class Fn>
  bool start_job(std::string_view name, Fn&& fn);

  explicit WorkspaceSearchHost(SearchHostOptions options);
  SearchInstant now() const;
  void start_reaper();
  void evict_home_slot();  // callers hold home_mu_
  void watch_index(const std::string& path, const WorkspaceSearchIndex& index);
  static void walk_home(std::weak_ptr<WorkspaceSearchHost> host, const rt::Clock& clock, std::string path,
                        std::shared_ptr<std::atomic<bool>> token, std::size_t cap,
                        const std::optional<files::DataFolderFence>& fence);

  SearchHostOptions options_;
  mutable std::mutex entries_mu_;
  std::map<std::string, Entry> entries_;
  std::mutex home_mu_;
  std::condition_variable home_cv_;
  HomeSlot home_slot_;
  std::once_flag reaper_once_;
  // The reaper and the jobs (scan logs, releases, home walks): the host's
  // end stops and waits for them, so none outlives it.
  rt::ThreadGroup threads_;
};

// Ranks home-index entries against a query (a query_files of the home folder).
FileSearchResult rank_home_entries(const HomeFolderIndex& index, std::string_view query, std::size_t limit,
                                   FileMatchKind kind);

}  // namespace tessarin::engine::search
