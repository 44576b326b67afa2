/*
 * Turns raw file events below one checkout into numbered change items for its streams. The
 * watcher's handler stamps events and queues them; the task gathers them into bursts, which are
 * reduced to one change per path and published. Lost events travel beside the queue as a flag and
 * a notice, and end in a resync. The task holds a weak pointer while it waits, so it does not keep
 * the object alive, and starting it needs an object already owned by a shared_ptr.
 */
#include "engine/files/watch/workspace_watcher.hpp"

#include <algorithm>
#include <map>

#include "base/log/log.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/select.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/workspace_path.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::string_view log_target = "tessarin_engine::workspace_files";
using Kind = api::FileChangeKind;

// The workspace-relative text of an event path, or nothing for paths
// outside the root, under ".git", not UTF-8, or (unless `keep_temp`)
// temporaries of an atomic save.
std::optional<std::string> relative_text(const std::filesystem::path& root, const std::filesystem::path& path,
                                         bool keep_temp) {
  // Works on text alone, so it also serves paths that are already gone, but root and path must be
  // spelled alike. With root /w, /w/a/b.txt gives "a/b.txt", and /x/c gives "../x/c", which the
  // ".." check rejects.
  auto rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return std::nullopt;
  std::string out;
  for (const auto& part : rel) {
    const auto& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == ".." || part.has_root_directory() || is_git_name(name) || !text::is_valid_utf8(name))
      return std::nullopt;
    if (!out.empty()) out += '/';
    out += name;
  }
  if (out.empty()) return std::nullopt;
  if (!keep_temp && is_temp_save_file(out)) return std::nullopt;
  return out;
}

std::optional<Kind> change_of(const WatchEvent& e) {
  switch (e.kind) {
    case EventKind::Access: return std::nullopt;
    case EventKind::Create: return Kind::Created;
    case EventKind::Remove: return Kind::Removed;
    case EventKind::Modify:
      // A rename seen from one end only is a creation where the file arrives and a removal where
      // it leaves; other name changes count as modifications.
      if (e.modify == ModifyKind::Name) {
        if (e.rename == RenameMode::To) return Kind::Created;
        if (e.rename == RenameMode::From) return Kind::Removed;
      }
      return Kind::Modified;
    case EventKind::Any:
    case EventKind::Other: return Kind::Modified;
  }
  return Kind::Modified;
}

// A removal always wins; a creation wins over all but a rename; a
// modification never replaces another kind.
Kind merge(Kind so_far, Kind next) {
  if (next == Kind::Removed) return Kind::Removed;
  // Removed then Created gives Created, and Created then Modified stays Created. Renamed then
  // Created stays Renamed, so the old path is still told.
  if (next == Kind::Created) return so_far == Kind::Renamed ? Kind::Renamed : Kind::Created;
  return so_far == Kind::Removed ? Kind::Removed : so_far;
}

}  // namespace

BurstChanges normalize_burst(const std::filesystem::path& root, const std::vector<WatchItem>& burst,
                             const DataFolderFence* fence) {
  BurstChanges out;
  // The map gives one entry per path and the sorted order of the result.
  std::map<std::string, api::WorkspaceFileChange> changes;
  auto fenced = [fence](const std::filesystem::path& p) { return fence && fence->fences(p.lexically_normal()); };
  for (const auto& item : burst) {
    if (std::holds_alternative<WatchError>(item)) {
      out.error_seen = true;
      continue;
    }
    const auto& e = std::get<WatchEvent>(item);
    if (e.kind == EventKind::Modify && e.modify == ModifyKind::Name && e.rename == RenameMode::Both &&
        e.paths.size() >= 2) {
      // Temporaries are let through for the old name only: a temporary renamed onto a.txt is the
      // end of an atomic save and is told as a modification of a.txt.
      auto from = relative_text(root, e.paths.front(), true);
      auto to = relative_text(root, e.paths.back(), false);
      // An end in the data folder counts as one outside the root.
      if (!from || !to || fenced(e.paths.front()) || fenced(e.paths.back())) continue;
      // Assigned rather than merged, so the rename replaces what the burst had said of the target
      // path.
      if (is_temp_save_file(*from))
        changes[*to] = api::WorkspaceFileChange{std::nullopt, Kind::Modified, *to, std::nullopt};
      else
        changes[*to] = api::WorkspaceFileChange{std::nullopt, Kind::Renamed, *to, *from};
      continue;
    }
    auto kind = change_of(e);
    if (!kind) continue;
    for (const auto& p : e.paths) {
      auto rel = relative_text(root, p, false);
      if (!rel || fenced(p)) continue;
      auto [it, fresh] = changes.try_emplace(*rel, api::WorkspaceFileChange{std::nullopt, *kind, *rel, std::nullopt});
      if (fresh) continue;
      auto merged = merge(it->second.kind, *kind);
      // Only a rename carries an old path. Renamed then Removed loses it; Renamed then Modified
      // remains a rename and keeps it.
      if (merged != Kind::Renamed) it->second.old_path.reset();
      it->second.kind = merged;
    }
  }
  for (auto& [path, change] : changes) out.changes.push_back(std::move(change));
  return out;
}

WorkspaceFileWatcher::WorkspaceFileWatcher(std::string checkout_id, std::filesystem::path root,
                                           rt::CancellationToken stop, std::optional<DataFolderFence> fence)
    : checkout_id_(std::move(checkout_id)), root_(std::move(root)), fence_(std::move(fence)), stop_(std::move(stop)) {}

WorkspaceFileWatcher::~WorkspaceFileWatcher() { stop_now(); }

void WorkspaceFileWatcher::start(const rt::Executor& executor, const rt::Clock& clock, bool live,
                                 BurstTimings timings) {
  auto queue = rt::channel<QueuedEvent>(256);
  bool has_live = false;
  if (live) {
    // Captures no pointer to this object. The clock is held by reference and must outlive both the
    // watcher and the task.
    auto handler = [sender = queue.sender, signals = signals_, &clock](WatchItem item) {
      if (auto* e = std::get_if<WatchEvent>(&item)) {
        // Dropped here, so reads do not use up room in the queue.
        if (e->kind == EventKind::Access) return;
        if (e->rescan) {
          // The flag is set before the notice, so a task woken by the notice finds it set.
          signals->rescan_needed = true;
          signals->overflow.notify_one();
          return;
        }
      }
      // Sending does not wait for room: with 256 events queued the next one is lost, and a resync
      // is asked for instead.
      if (sender.try_send(QueuedEvent{std::move(item), clock.now()}) == rt::TrySend::full) {
        signals->rescan_needed = true;
        signals->overflow.notify_one();
      }
    };
    // A failed start is not an error for the caller; streams then live on the periodic resyncs.
    auto watcher = FileWatcher::start(root_, true, std::move(handler));
    if (watcher) {
      std::lock_guard lock(live_mutex_);
      live_ = std::move(*watcher);
      has_live = true;
    }
  }
  {
    // The task's only sender is the live watcher's; without one the queue
    // closes now and the task serves only resyncs.
    auto drop = std::move(queue.sender);
  }
  task_.emplace(rt::spawn(executor, run(weak_from_this(), signals_, std::move(queue.receiver), clock, has_live,
                                        timings, stop_)));
}

void WorkspaceFileWatcher::stop_now() {
  stop_.cancel();
  std::unique_ptr<FileWatcher> live;
  {
    // The watcher is moved out under the lock and closed after it is released. A second call finds
    // nothing left to close.
    std::lock_guard lock(live_mutex_);
    live = std::move(live_);
  }
}

void WorkspaceFileWatcher::publish_change(bool resync_required, std::vector<api::WorkspaceFileChange> changes) {
  std::lock_guard lock(publish_mutex_);
  const auto sequence = ++last_sequence_;
  LOG_TRACE(log_target, "workspace file watcher publishing changes", {"checkout_id", checkout_id_},
            {"sequence", sequence}, {"resync_required", resync_required}, {"change_count", changes.size()});
  if (subscribers.load() > 0) broadcast_.send(api::WorkspaceWatchItem{sequence, resync_required, std::move(changes)});
}

std::pair<rt::BroadcastReceiver<api::WorkspaceWatchItem>, std::uint64_t> WorkspaceFileWatcher::subscribe_receiver() {
  // The receiver and the number are taken together. If item 8 went out unheard, a new stream gets
  // 8 here and 9 as its first item.
  std::lock_guard lock(publish_mutex_);
  return {broadcast_.subscribe(), last_sequence_};
}

void WorkspaceFileWatcher::flush(const std::vector<QueuedEvent>& burst) {
  // Reading and clearing in one step folds earlier losses into this item, while a later loss sets
  // the flag again.
  const bool rescan = signals_->rescan_needed.exchange(false);
  std::vector<WatchItem> items;
  items.reserve(burst.size());
  for (const auto& q : burst) items.push_back(q.item);
  auto normalized = normalize_burst(root_, items, fence_ ? &*fence_ : nullptr);
  const bool resync = rescan || normalized.error_seen;
  LOG_TRACE(log_target, "workspace file watcher normalized event burst", {"checkout_id", checkout_id_},
            {"event_count", burst.size()}, {"change_count", normalized.changes.size()}, {"resync_required", resync});
  // A burst of nothing but ignored paths publishes nothing and uses no number.
  if (resync || !normalized.changes.empty()) publish_change(resync, std::move(normalized.changes));
}

rt::Awaitable<void> WorkspaceFileWatcher::run(std::weak_ptr<WorkspaceFileWatcher> weak,
                                              std::shared_ptr<Signals> signals, rt::Receiver<QueuedEvent> events,
                                              const rt::Clock& clock, bool live, BurstTimings timings,
                                              rt::CancellationToken stop) {
  rt::Select select;
  auto next_repair = clock.now() + timings.repair;
  for (;;) {
    if (stop.is_cancelled()) co_return;
    enum class Woke { Overflow, Event, Tick } woke = Woke::Tick;
    auto left = next_repair - clock.now();
    // A repair already due skips the wait and is handled as a tick, so steady events cannot put it
    // off for good.
    if (left > rt::Duration::zero()) {
      // Without a live watch the queue is closed, so only the overflow notice is waited for.
      auto wait = live ? select.ready(signals->overflow, events) : select.ready(signals->overflow);
      auto ready = co_await rt::with_cancel(stop, rt::with_timeout(clock, left, std::move(wait)));
      if (!ready) {
        // A timeout means the repair is due and leaves the tick in place; any other error, such as
        // cancellation, ends the task.
        if (!rt::is_timeout(ready.error())) co_return;
      } else {
        woke = *ready == 0 ? Woke::Overflow : Woke::Event;
      }
    }
    if (woke == Woke::Tick) next_repair = clock.now() + timings.repair;
    if (woke == Woke::Overflow || woke == Woke::Tick) {
      // The wait only reports that a notice is there; it has to be taken or it would wake the loop
      // again.
      if (woke == Woke::Overflow) (void)signals->overflow.try_take();
      auto watcher = weak.lock();
      if (!watcher) co_return;
      // Cleared before publishing, so a loss from here on asks for another resync.
      signals->rescan_needed = false;
      LOG_TRACE(log_target,
                woke == Woke::Overflow ? "workspace file watcher overflow requested resync"
                                       : "workspace file watcher repair requested resync",
                {"checkout_id", watcher->checkout_id()});
      watcher->publish_change(true, {});
      continue;
    }
    auto first = co_await events.recv();
    // No event means the queue was closed, which ends the task.
    if (!first) co_return;
    std::vector<QueuedEvent> burst;
    const auto start = first->at;
    burst.push_back(std::move(*first));
    for (;;) {
      // Counted from when the first event was seen, not when it was received: after 300 ms in the
      // queue, 700 ms of the default budget remain.
      auto budget_left = timings.budget - (clock.now() - start);
      if (budget_left <= rt::Duration::zero()) break;
      // The shorter limit wins: 950 ms into a burst the wait is 50 ms, not 100.
      auto next = co_await rt::with_timeout(clock, std::min(budget_left, timings.quiet), events.recv());
      if (!next) break;
      // If the queue closes in mid-burst, the events gathered so far are dropped with the task.
      if (!*next) co_return;
      burst.push_back(std::move(**next));
    }
    // Locked only now, so that a watcher released during the wait ends the task.
    auto watcher = weak.lock();
    if (!watcher) co_return;
    watcher->flush(burst);
  }
}

}  // namespace tessarin::engine::files
