// WorkspaceFiles: the service behind the workspace file methods. It
// resolves each request's target, runs the file work on the blocking pool
// (reads and listings can be cancelled between steps through a flag the
// request sets when it is dropped), and keeps the engine-wide state these
// requests share:
//
// - the checkout locks: saves of one checkout hold its reader/writer lock
//   shared, moves and deletes exclusively, so a move never runs beside a
//   save; saves of one file are further serialised by a per-file lock;
// - the folder locks: every writer (a save, a move, a delete) holds every
//   folder above what it writes shared, so it never runs beside a discard
//   or a branch switch of a checkout that holds it; it waits a while for
//   one under way, then refuses, and refuses while a git the engine left
//   to finish alone writes there (`keep_rewrites_out`);
// - the watcher table: one WorkspaceFileWatcher per watched checkout,
//   shared by every WatchWorkspaceFiles stream of that checkout, on which
//   the engine's own moves and deletes are announced too;
// - the sweep of the temporaries that cut saves left, once per checkout
//   per run, as a request (or the diff service) first uses the checkout.
//
// Shared by std::shared_ptr; every method is safe from any thread. Lock
// order: the folder locks (top-down), then a checkout lock, then a file
// lock; the watcher table's lock before a watcher's publish lock; table
// locks are never held across a wait. So a writer waiting for a checkout
// lock waits only for other writers' file work, never for a rewrite.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/files/workspace_file_params.hpp"
#include "api/files/workspace_file_replies.hpp"
#include "base/runtime/async_rw_lock.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/threads.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/files/file_error.hpp"
#include "engine/files/folder_locks.hpp"
#include "engine/files/temp_save_sweep.hpp"
#include "engine/files/workspace_target.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::files {

class WorkspaceFileWatcher;

// How long a writer waits for a discard or a branch switch under way before
// it refuses: a save's refusal must reach the caller within the save's own
// 6-second limit, with time left for its file work.
inline constexpr rt::Duration rewrite_wait = std::chrono::seconds(4);

// Set when the request that owns it is dropped before its work finished;
// blocking work looks at it between steps.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct WorkspaceFilesOptions {
  TargetContext targets;
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
};

class WorkspaceFiles : public std::enable_shared_from_this<WorkspaceFiles> {
public:
  static std::shared_ptr<WorkspaceFiles> create(WorkspaceFilesOptions options);
  WorkspaceFiles(const WorkspaceFiles&) = delete;
  WorkspaceFiles& operator=(const WorkspaceFiles&) = delete;
  ~WorkspaceFiles();

  const TargetContext& targets() const noexcept { return options_.targets; }
  const rt::Clock& clock() const noexcept { return options_.clock; }
  // The threads of folder and drive listings, which may hang on a dead
  // mount and so do not take the blocking pool.
  rt::ThreadGroup& listing_threads() noexcept { return listing_threads_; }

  // `cancel` is set by the caller that gives up on a request (its deadline);
  // the request's blocking work then stops at its next look.
  rt::Awaitable<FileResult<api::DirectoryListing>> list_directory(api::ListWorkspaceDirectoryRequest request,
                                                                  CancelFlag cancel = new_cancel_flag());
  rt::Awaitable<FileResult<api::WorkspaceFileText>> read_file(api::ReadWorkspaceFileRequest request,
                                                              CancelFlag cancel = new_cancel_flag());
  rt::Awaitable<FileResult<api::WorkspaceImageChunk>> read_image(api::ReadWorkspaceImageRequest request,
                                                                 CancelFlag cancel = new_cancel_flag());
  rt::Awaitable<FileResult<api::WriteOutcome>> write_file(api::WriteWorkspaceFileRequest request,
                                                          CancelFlag cancel = new_cancel_flag());
  rt::Awaitable<FileResult<api::EntryOpOutcome>> move_entry(api::MoveWorkspaceEntryRequest request);
  rt::Awaitable<FileResult<api::EntryOpOutcome>> delete_entry(api::DeleteWorkspaceEntryRequest request);
  // The stream of WatchWorkspaceFiles items of the target's checkout.
  rt::Awaitable<FileResult<rpc::ReplyStreamPtr>> watch(api::WatchWorkspaceFilesRequest request);

  // The checkout's reader/writer lock (shared by saves, exclusive for moves
  // and deletes) and one file's save lock.
  std::shared_ptr<rt::AsyncRwLock> checkout_lock(const std::string& checkout_id);
  std::shared_ptr<rt::AsyncMutex> file_write_lock(const std::string& checkout_id, const std::string& path);
  // What a rewrite of a whole folder holds to keep saves out of it (the
  // diff service's discard of a checkout).
  FolderLocks& folder_locks() noexcept { return folder_locks_; }
  // A checkout's folder held against its writers, named as the writers
  // name their paths (resolved): for a discard or a branch switch.
  rt::Awaitable<rt::WriteGuard> hold_checkout(std::filesystem::path root);
  // What a writer holds while it writes `paths` (absolute, below a resolved
  // root): the folders above them, shared, taken by `deadline` at the
  // latest. Refused with the user's text when a rewrite under way holds
  // them past it ("... `again` once it has ended"), or while a git the
  // engine left to finish alone writes there.
  rt::Awaitable<std::expected<std::vector<rt::ReadGuard>, std::string>> keep_rewrites_out(
      std::vector<std::filesystem::path> paths, rt::Instant deadline, std::string_view again);

  // Announces a move's or delete's outcome to the checkout's streams: an
  // applied change as one change, a partial failure as a resync.
  void publish_mutation_outcome(const std::string& checkout_id, const api::EntryOpOutcome& outcome);

  // Sweeps the checkout of the temporaries cut saves left, the first time
  // this run uses it; never waits. For a user of a checkout other than
  // these requests (the diff service following one).
  void checkout_used(const std::string& checkout_id, const std::filesystem::path& root);

  // Stops every watcher and sweep; later watch requests fail.
  void shutdown();
  // Waits for the sweeps shutdown() stopped.
  rt::Awaitable<void> stopped() const { return sweep_.stopped(); }

private:
  explicit WorkspaceFiles(WorkspaceFilesOptions options);
  friend class WorkspaceFileWatcher;
  friend class WatchItemStream;
  // resolve_target, and the checkout's sweep on its first use.
  rt::Awaitable<FileResult<ResolvedWorkspace>> resolve(const api::WorkspaceTarget& target);
  void stream_dropped(const std::shared_ptr<WorkspaceFileWatcher>& watcher);

  WorkspaceFilesOptions options_;
  rt::CancellationToken stop_;

  std::mutex checkout_locks_mutex_;
  std::map<std::string, std::shared_ptr<rt::AsyncRwLock>> checkout_locks_;
  std::mutex file_locks_mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<rt::AsyncMutex>> file_locks_;
  FolderLocks folder_locks_;

  std::mutex watchers_mutex_;
  std::map<std::string, std::shared_ptr<WorkspaceFileWatcher>> watchers_;

  TempSaveSweep sweep_;

  // Waited for on destruction as long as a request waits for a listing at
  // most. Last, so it goes first.
  rt::ThreadGroup listing_threads_{std::chrono::seconds(6)};
};

// Sets the flag when dropped while armed.
class CancelOnDrop {
public:
  explicit CancelOnDrop(CancelFlag flag) : flag_(std::move(flag)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    if (armed_) flag_->store(true);
  }
  void disarm() { armed_ = false; }

private:
  CancelFlag flag_;
  bool armed_ = true;
};


// Runs `job(cancel)` (giving FileResult<T>) on the blocking pool. The flag
// is set when the request is dropped before the job has ended (or by the
// caller that owns it); a job that could not run fails with `failed` and
// the failure's text.
template <class T, class Job>
rt::Awaitable<FileResult<T>> run_file_job(std::string failed, Job job, CancelFlag cancel = new_cancel_flag()) {
  CancelOnDrop guard(cancel);
  auto work = [job = std::move(job), cancel]() mutable -> FileResult<T> { return job(cancel); };
  auto done = co_await rt::run_blocking(std::move(work));
  guard.disarm();
  if (!done) {
    cancel->store(true);
    co_return file_fail(FileErrorKind::Io, failed + done.error().message());
  }
  co_return std::move(*done);
}

}  // namespace tessarin::engine::files
