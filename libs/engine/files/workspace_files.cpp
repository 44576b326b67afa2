/*
 * Runs the shared state behind workspace requests: it resolves targets, hands out locks, and
 * serves watch streams from one live watcher per checkout. watch() resolves the target, joins the
 * watcher in the table or starts one, and returns a WatchItemStream that counts itself as a
 * subscriber. The last stream to go takes its watcher out of the table and stops it.
 * watchers_mutex_ guards the table and is released while a request waits, so watch() looks at the
 * table again after its folder count.
 */
#include "engine/files/workspace_files.hpp"


#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/folder_walk.hpp"
#include "engine/files/lock_table.hpp"
#include "engine/files/watch/workspace_watcher.hpp"

namespace tessarin::engine::files {

WorkspaceFiles::WorkspaceFiles(WorkspaceFilesOptions options)
    : options_(std::move(options)), sweep_(options_.executor, options_.clock) {}

WorkspaceFiles::~WorkspaceFiles() { shutdown(); }

std::shared_ptr<WorkspaceFiles> WorkspaceFiles::create(WorkspaceFilesOptions options) {
  return std::shared_ptr<WorkspaceFiles>(new WorkspaceFiles(std::move(options)));
}

void WorkspaceFiles::shutdown() {
  // Cancelled before the table is emptied: new watch requests are refused from here on, and
  // watchers are built on a child of this token.
  stop_.cancel();
  sweep_.stop();
  std::map<std::string, std::shared_ptr<WorkspaceFileWatcher>> watchers;
  {
    std::lock_guard lock(watchers_mutex_);
    // Swapped out so that stop_now() runs without the table lock.
    watchers.swap(watchers_);
  }
  for (auto& [id, w] : watchers) w->stop_now();
}

// The target is held by reference across the wait, so the caller must keep it alive until this
// ends.
rt::Awaitable<FileResult<ResolvedWorkspace>> WorkspaceFiles::resolve(const api::WorkspaceTarget& target) {
  auto resolved = co_await resolve_target(targets(), target);
  if (resolved) sweep_.checkout_used(resolved->checkout_id, resolved->root, resolved->fence);
  co_return resolved;
}

rt::Awaitable<rt::WriteGuard> WorkspaceFiles::hold_checkout(std::filesystem::path root) {
  auto folder = co_await repos::resolved_folder(std::move(root));
  co_return co_await folder_locks_.hold(folder);
}

void WorkspaceFiles::checkout_used(const std::string& checkout_id, const std::filesystem::path& root) {
  std::optional<DataFolderFence> fence;
  // Without a fence that lies below this root, the sweep is given none.
  if (const auto& f = targets().fence; f && f->lies_below(root)) fence = *f;
  sweep_.checkout_used(checkout_id, root, std::move(fence));
}

std::shared_ptr<rt::AsyncRwLock> WorkspaceFiles::checkout_lock(const std::string& checkout_id) {
  // The mutex covers only the table lookup; the caller waits for the returned lock after it is
  // free.
  std::lock_guard lock(checkout_locks_mutex_);
  return lock_in(checkout_locks_, checkout_id);
}

std::shared_ptr<rt::AsyncMutex> WorkspaceFiles::file_write_lock(const std::string& checkout_id,
                                                               const std::string& path) {
  std::lock_guard lock(file_locks_mutex_);
  // The key is the path's exact text, so callers must use one spelling per file: "a//b" and "a/b"
  // would get two different locks.
  return lock_in(file_locks_, std::pair(checkout_id, path));
}

// ---- WatchWorkspaceFiles ----

// One stream of a checkout's watcher: its first item asks for a resync at
// the last sequence; then every published item, or a resync when it fell
// more than 64 items behind. Dropping it unsubscribes.
class WatchItemStream final : public rpc::ReplyStream {
public:
  WatchItemStream(std::shared_ptr<WorkspaceFileWatcher> watcher, std::weak_ptr<WorkspaceFiles> service)
      : watcher_(std::move(watcher)), service_(std::move(service)), receiver_(subscribe()) {}

  ~WatchItemStream() override {
    if (auto service = service_.lock()) {
      // The service is alive, so the count drops under its table lock. Once it is gone there is no
      // table left, and the stream counts down by itself.
      service->stream_dropped(watcher_);
    } else if (--watcher_->subscribers == 0) {
      watcher_->stop_now();
    }
  }

  rt::Awaitable<rpc::StreamStep> next() override {
    // A stopped watcher ends the stream at once, even if the first resync item was not yet read.
    if (watcher_->stop_token().is_cancelled()) co_return std::optional<json::Value>{};
    if (pending_) {
      auto item = std::move(*pending_);
      pending_.reset();
      co_return std::optional<json::Value>(json::to_value(item));
    }
    auto got = co_await rt::with_cancel(watcher_->stop_token(), receiver_.recv());
    if (!got) co_return std::optional<json::Value>{};
    if (auto* item = std::get_if<api::WorkspaceWatchItem>(&*got)) co_return std::optional<json::Value>(json::to_value(*item));
    if (std::holds_alternative<rt::Lagged>(*got)) {
      // The new receiver and its sequence come as a pair, so the resync names the point from which
      // this receiver goes on.
      auto [receiver, sequence] = watcher_->subscribe_receiver();
      receiver_ = std::move(receiver);
      co_return std::optional<json::Value>(json::to_value(api::WorkspaceWatchItem{sequence, true, {}}));
    }
    co_return std::optional<json::Value>{};
  }

private:
  rt::BroadcastReceiver<api::WorkspaceWatchItem> subscribe() {
    // When watch() builds the stream this runs under the table lock, so stream_dropped() cannot
    // see zero between the lookup and this count.
    ++watcher_->subscribers;
    auto [receiver, sequence] = watcher_->subscribe_receiver();
    pending_ = api::WorkspaceWatchItem{sequence, true, {}};
    return std::move(receiver);
  }

  std::shared_ptr<WorkspaceFileWatcher> watcher_;
  std::weak_ptr<WorkspaceFiles> service_;
  // Must be declared before receiver_: subscribe() fills it while receiver_ is being initialised,
  // so it has to exist by then.
  std::optional<api::WorkspaceWatchItem> pending_;
  rt::BroadcastReceiver<api::WorkspaceWatchItem> receiver_;
};

void WorkspaceFiles::stream_dropped(const std::shared_ptr<WorkspaceFileWatcher>& watcher) {
  bool last;
  {
    std::lock_guard lock(watchers_mutex_);
    last = --watcher->subscribers == 0;
    if (last) {
      auto it = watchers_.find(watcher->checkout_id());
      // The entry may already be a newer watcher that replaced a stopped one; only this stream's
      // own watcher is erased.
      if (it != watchers_.end() && it->second == watcher) watchers_.erase(it);
    }
  }
  if (last) watcher->stop_now();
}

rt::Awaitable<FileResult<rpc::ReplyStreamPtr>> WorkspaceFiles::watch(api::WatchWorkspaceFilesRequest request) {
  if (stop_.is_cancelled()) co_return file_fail(FileErrorKind::Io, "workspace file service is shutting down");
  auto resolved = co_await resolve(request.target);
  if (!resolved) co_return std::unexpected(resolved.error());
  {
    std::lock_guard lock(watchers_mutex_);
    if (auto it = watchers_.find(resolved->checkout_id); it != watchers_.end()) {
      // A stopped watcher would give a stream that ends at once, so it is erased and a new one is
      // started below.
      if (!it->second->stop_token().is_cancelled())
        co_return rpc::ReplyStreamPtr(std::make_unique<WatchItemStream>(it->second, weak_from_this()));
      watchers_.erase(it);
    }
  }
  // The root is copied into the job, which walks the tree on the blocking pool with no table lock
  // held.
  auto budget = [root = resolved->root] { return exceeds_watch_budget(root); };
  auto too_large = co_await rt::run_blocking(std::move(budget));
  if (!too_large) co_return file_fail(FileErrorKind::Io, "watch budget worker failed: " + too_large.error().message());
  auto watcher =
      std::make_shared<WorkspaceFileWatcher>(resolved->checkout_id, resolved->root, stop_.child(), resolved->fence);
  watcher->start(options_.executor, clock(), !*too_large);
  std::lock_guard lock(watchers_mutex_);
  // The lock was free during the count, so another request may have added a watcher meanwhile;
  // try_emplace leaves that entry in place.
  auto [it, inserted] = watchers_.try_emplace(resolved->checkout_id, watcher);
  if (!inserted) {
    // Another first request won the race: its watcher serves both.
    if (it->second->stop_token().is_cancelled()) {
      it->second = watcher;
    } else {
      // The loser has no subscribers yet, so no stream would ever stop it.
      watcher->stop_now();
      watcher = it->second;
    }
  }
  co_return rpc::ReplyStreamPtr(std::make_unique<WatchItemStream>(watcher, weak_from_this()));
}

void WorkspaceFiles::publish_mutation_outcome(const std::string& checkout_id, const api::EntryOpOutcome& outcome) {
  std::lock_guard lock(watchers_mutex_);
  auto it = watchers_.find(checkout_id);
  // With no watcher there is no stream to tell.
  if (it == watchers_.end()) return;
  if (const auto* applied = std::get_if<api::entry_op::Applied>(&outcome)) {
    it->second->publish_change(false, {applied->change});
  } else if (std::get<api::entry_op::Rejected>(outcome).reason == api::RejectionReason::PartialFailure) {
    it->second->publish_change(true, {});
  }
}

bool exceeds_watch_budget(const std::filesystem::path& root) {
  constexpr std::size_t budget = 8000;
  std::size_t folders = 0;
  return !walk_breadth_first(root, [&](const std::filesystem::path&, bool is_folder) {
    if (!is_folder) return WalkStep::Skip;
    // Only folders count; files are skipped. The 8000th folder is still entered, the 8001st stops
    // the walk, and the stopped walk's false becomes true here.
    return ++folders > budget ? WalkStep::Stop : WalkStep::Enter;
  });
}

}  // namespace tessarin::engine::files
