// The temporary files that saves cut short left in a checkout: an engine
// killed between creating a save's temporary and renaming it over its file
// leaves it behind. The listings hide it, but git, the diffs and the agents
// see it, and nothing else would ever remove it.
//
// The first time this run uses a checkout, one walk of it (bounded, on the
// blocking pool, one checkout at a time) finds them: those unchanged for
// `stale_after` by their modification time against the clock are removed
// at once; younger ones get a second look once they are that old, so an
// engine started again right after the kill removes them too. A save of
// this run renames or removes its temporary within its request, long before
// that. Only regular files of exactly the name the saves make
// (".tessarin-save-<uuid>.tmp") are removed, never one git tracks (a user
// may commit anything), each opened from the checkout's root one folder at
// a time without following links; `.git`, the engine's data folder and a
// nested repository (a folder holding a `.git`) are never entered. When the
// repository's index cannot be read, nothing is removed.
//
// Owned by WorkspaceFiles; safe from any thread. stop() ends the walks at
// their next entry and the waits at once; stopped() waits for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/files/data_folder_fence.hpp"

namespace tessarin::engine::files {

inline constexpr rt::Duration temp_save_stale_after = std::chrono::minutes(5);
// Entries one walk looks at, at most.
inline constexpr std::size_t temp_save_walk_limit = 200'000;

// A temporary seen too young to remove: its path below the root and the
// modification time it had.
struct YoungTempSave {
  std::vector<std::string> names;
  timespec modified{};
};

struct TempSweepResult {
  std::size_t removed = 0;
  std::vector<YoungTempSave> young;
  bool cut = false;  // the walk stopped at its limit (or at stop)
};

// One walk of `root`: removes the temporaries unchanged since `now_ms` (wall
// time) less `stale_after`, keeps the younger ones' places. Blocking.
TempSweepResult sweep_temp_saves(const std::filesystem::path& root, const std::optional<DataFolderFence>& fence,
                                 std::int64_t now_ms, rt::Duration stale_after, std::size_t walk_limit,
                                 const std::atomic<bool>& stop);

// The second look: removes those of `young` still as they were and now
// older than `stale_after`. Blocking; the number removed.
std::size_t sweep_young_temp_saves(const std::filesystem::path& root, const std::vector<YoungTempSave>& young,
                                   std::int64_t now_ms, rt::Duration stale_after);

class TempSaveSweep {
public:
  TempSaveSweep(rt::Executor executor, const rt::Clock& clock);
  ~TempSaveSweep();
  TempSaveSweep(const TempSaveSweep&) = delete;
  TempSaveSweep& operator=(const TempSaveSweep&) = delete;

  // Sweeps the checkout unless this run swept it already; never waits.
  // `fence` is the data folder's, when it lies below `root`.
  void checkout_used(const std::string& checkout_id, std::filesystem::path root,
                     std::optional<DataFolderFence> fence);
  void stop();
  rt::Awaitable<void> stopped() const;

private:
  static rt::Awaitable<void> sweep(std::shared_ptr<rt::AsyncMutex> one_at_a_time,
                                   std::shared_ptr<std::atomic<bool>> stop, const rt::Clock* clock,
                                   std::filesystem::path root,
                                   std::optional<DataFolderFence> fence);

  rt::Executor executor_;
  const rt::Clock* clock_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rt::AsyncMutex> one_at_a_time_ = std::make_shared<rt::AsyncMutex>();
  std::mutex seen_mu_;
  std::set<std::string, std::less<>> seen_;
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::files
