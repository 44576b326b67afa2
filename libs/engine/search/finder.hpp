// The fuzzy file finder's index of one folder: the folder's entries (as the
// walker of tree_walk.hpp finds them), built by a scan thread in the
// background and kept current by the changes the file watch reports, with
// the name and content searches over them.
//
// Safe for concurrent use. Searches read the entries under a shared lock
// while the scan adds batches under the exclusive one, so a search during
// the first scan sees what the scan has found so far. The destructor stops
// the scan and joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/files/data_folder_fence.hpp"
#include "engine/search/path_table.hpp"

namespace tessarin::engine::search {

class Finder {
public:
  // Starts the index of `root` (absolute, canonical). Refuses a folder that
  // does not exist ("Invalid path " and the path), the filesystem root,
  // `home` and a folder inside the engine's data folder (`fence`), which the
  // index never holds either.
  static Result<std::unique_ptr<Finder>> open(std::string root, std::optional<std::string> home,
                                              std::optional<files::DataFolderFence> fence = std::nullopt);
  ~Finder();
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  const std::string& root() const { return root_; }
  bool scanning() const { return scanning_.load(std::memory_order_acquire); }
  // Whether the scan has ended, looking every 10 ms for at most `wait`.
  bool wait_scanned(const rt::Clock& clock, std::chrono::milliseconds wait) const;
  // Winds the scan down at once; the entries found so far stay.
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  std::size_t files() const;
  std::size_t arena_bytes() const;

  // Runs fn(const PathTable&) under the shared lock.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(table_);
  }

  // Brings the entries of the given paths (below the root, "/" between
  // names) up to date with the disk: an entry that is gone is removed with
  // everything below it, a new one is added (a new folder with what it
  // holds) unless the ignore rules leave it out. A changed .gitignore
  // rescans the folder in the background.
  void apply_changes(const std::vector<std::string>& paths);

  // Rescans the folder in the background (the watch lost events); the
  // current entries serve until the new ones replace them. Nothing happens
  // while a scan runs.
  void request_rescan();

private:
  explicit Finder(std::string root);
  void start_scan(bool fresh_table);
  void scan(bool fresh_table);

  std::string root_;
  std::string work_tree_;
  std::optional<files::DataFolderFence> fence_;
  mutable std::shared_mutex mu_;
  PathTable table_;
  std::atomic<bool> scanning_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> rescan_wanted_{false};
  std::mutex scan_mu_;  // guards scan_thread_ and the apply path
  std::thread scan_thread_;
};

}  // namespace tessarin::engine::search
