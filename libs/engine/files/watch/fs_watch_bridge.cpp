/*
 * Turns a table of subscriptions into a smaller set of live watchers and hands their events back
 * out to the sinks. Subscribing and dropping a guard edit the table and bump a generation; the
 * batch worker waits for that to settle and runs the apply, which plans roots, swaps watchers and
 * sends rescans where coverage changed. Watcher callbacks hold the shared table, not the bridge,
 * and pick their sinks from it. An apply takes apply_mutex_ before the table's mutex, and sinks
 * run with neither held.
 */
#include "engine/files/watch/fs_watch_bridge.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/log/log.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::string_view log_target = "tessarin_engine::fs_watch";

std::filesystem::path normal_root(const std::filesystem::path& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  // A path that cannot be made canonical, such as a missing one, stays as given. The loop then
  // strips a trailing slash: "/a/b/" becomes "/a/b", while "/" has no relative part and stays.
  std::filesystem::path out = ec ? path : c;
  while (!out.empty() && !out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

using Mode = FsWatchBridge::Mode;

// Whether a watch of `root` in `mode` covers what a subscription of `path`
// in `wanted` hears: `path` itself, and for a recursive one everything below
// it that it does not leave out itself.
bool covers(const std::filesystem::path& root, const Mode& mode, const std::filesystem::path& path, const Mode& wanted) {
  if (!mode.recursive) return path == root;
  if (!lies_under(path, root)) return false;
  for (const auto& out : mode.left_out) {
    if (lies_under(path, out)) return false;
    // A left-out folder inside the wanted path is a hole unless the subscription leaves out the
    // same one. A watch of /a without /a/b/x does not cover a recursive /a/b, but does once that
    // also leaves out /a/b/x.
    if (wanted.recursive && lies_under(out, path) && std::ranges::find(wanted.left_out, out) == wanted.left_out.end())
      return false;
  }
  return true;
}

// One root's watch serving a further subscription of it: a recursive one
// leaves out only what both leave out.
void widen(Mode& mode, bool recursive, const std::vector<std::filesystem::path>& left_out) {
  // A folder-only subscription adds nothing, since either mode already takes in the folder and its
  // direct entries.
  if (!recursive) return;
  if (!mode.recursive) {
    mode = Mode{true, left_out};
    return;
  }
  // Keeps the intersection: {x, y} widened by {y, z} leaves {y}. Each subscription's own list is
  // applied later, when events are routed.
  std::erase_if(mode.left_out,
                [&](const std::filesystem::path& out) { return std::ranges::find(left_out, out) == left_out.end(); });
}

// Whether an event at `path` concerns a subscription of `root`.
bool concerns(const std::filesystem::path& path, const std::filesystem::path& root, bool recursive,
              const std::vector<std::filesystem::path>& left_out) {
  if (!lies_under(path, root)) return false;
  if (!recursive) return path == root || path.parent_path() == root;
  // The left-out folder itself still counts, so its creation or removal is heard while events
  // below it are not.
  return std::ranges::none_of(left_out, [&](const auto& out) { return path != out && lies_under(path, out); });
}

}  // namespace

// Comparing components rather than text keeps "/a/bc" from lying under "/a/b".
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing slash yields an empty last component; stopping there lets root "/a/b/" match
    // "/a/b".
    if (r->empty()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// ---- WatchGuard ----

WatchGuard::WatchGuard(std::shared_ptr<FsWatchBridge> bridge, std::uint64_t id,
                       std::shared_ptr<std::atomic<bool>> covered)
    : bridge_(std::move(bridge)), id_(id), covered_(std::move(covered)) {}

WatchGuard::WatchGuard(WatchGuard&& other) noexcept
    : bridge_(std::move(other.bridge_)), id_(std::exchange(other.id_, 0)), covered_(std::move(other.covered_)) {}

WatchGuard& WatchGuard::operator=(WatchGuard&& other) noexcept {
  if (this != &other) {
    release();
    bridge_ = std::move(other.bridge_);
    id_ = std::exchange(other.id_, 0);
    covered_ = std::move(other.covered_);
  }
  return *this;
}

WatchGuard::~WatchGuard() { release(); }

void WatchGuard::release() {
  // A default-made or moved-from guard has no bridge and does nothing here. Unsubscribing comes
  // before the reset, which may drop the last reference to the bridge.
  if (bridge_) bridge_->unsubscribe(id_);
  bridge_.reset();
  covered_.reset();
}

bool WatchGuard::covered() const { return covered_ && covered_->load(); }

// ---- FsWatchBridge ----

FsWatchBridge::FsWatchBridge(FsWatchBridgeOptions options) : options_(options) {}
FsWatchBridge::~FsWatchBridge() = default;

std::shared_ptr<FsWatchBridge> FsWatchBridge::global() {
  // The process's one bridge outlives every owner that could hand it a
  // clock: it measures on the real one.
  static const std::shared_ptr<FsWatchBridge> bridge = create({.clock = rt::system_clock()});
  return bridge;
}

std::shared_ptr<FsWatchBridge> FsWatchBridge::create(FsWatchBridgeOptions options) {
  return std::shared_ptr<FsWatchBridge>(new FsWatchBridge(options));
}

WatchGuard FsWatchBridge::watch(const std::filesystem::path& path, bool recursive, WatchSink sink,
                                std::vector<std::filesystem::path> left_out) {
  // Shared by the guard and the table entry, so the guard can read its coverage without the
  // table's lock.
  auto covered = std::make_shared<std::atomic<bool>>(false);
  if (!recursive) left_out.clear();
  for (auto& out : left_out) out = normal_root(out);
  // Modes compare their lists in order; unsorted, the same folders in another order would look
  // like a change and restart the watcher.
  std::ranges::sort(left_out);
  std::uint64_t id;
  {
    std::lock_guard lock(table_->mutex);
    // Ids start at 1, leaving 0 for guards without a subscription.
    id = ++table_->next_id;
    table_->subs.emplace(id, Subscription{normal_root(path), std::move(sink), covered, recursive, std::move(left_out)});
  }
  // Runs with the table unlocked, because an inline apply takes that mutex itself.
  schedule_apply();
  return WatchGuard(shared_from_this(), id, std::move(covered));
}

void FsWatchBridge::unsubscribe(std::uint64_t id) {
  bool removed;
  {
    std::lock_guard lock(table_->mutex);
    removed = table_->subs.erase(id) > 0;
  }
  if (removed) schedule_apply();
}

void FsWatchBridge::schedule_apply() {
  if (!options_.batch_thread) return;
  {
    std::lock_guard lock(batch_mutex_);
    // The generation moves even when a worker is running; that is how the worker learns that
    // another round is due.
    ++generation_;
    if (running_) return;
    running_ = true;
  }
  auto started = batch_threads_.start("fs-watch batch", [this](std::stop_token stop) { batch_worker(stop); });
  if (!started) {
    LOG_DEBUG(log_target, "fs-watch: batch worker spawn failed; applying inline", {"error", started.error().message()});
    {
      std::lock_guard lock(batch_mutex_);
      running_ = false;
    }
    apply();
  }
}

void FsWatchBridge::batch_worker(std::stop_token stop_token) {
  std::mutex quiet_mutex;
  std::condition_variable_any quiet;
  // Clears running_ on an early exit, so that a later change can start a new worker.
  struct Stop {
    FsWatchBridge* bridge;
    bool armed = true;
    ~Stop() {
      if (!armed) return;
      std::lock_guard lock(bridge->batch_mutex_);
      bridge->running_ = false;
    }
  } stop{this};
  for (;;) {
    const rt::Clock& clock = options_.clock;
    auto start = clock.now();
    std::uint64_t seen;
    {
      std::lock_guard lock(batch_mutex_);
      seen = generation_;
    }
    for (;;) {
      {
        // The bridge's end cuts the debounce short; nobody waits for the apply then.
        std::unique_lock lock(quiet_mutex);
        // The predicate stays false, so this is a plain sleep that a stop request can interrupt.
        // The return value is then false too, hence the separate check of the token.
        if (quiet.wait_for(lock, stop_token, options_.quiet, [] { return false; }) || stop_token.stop_requested())
          return;
      }
      std::uint64_t now;
      {
        std::lock_guard lock(batch_mutex_);
        now = generation_;
      }
      // With the defaults, changes every 50 ms keep each 100 ms round busy, and the apply comes
      // after about ten rounds, when 1000 ms have passed.
      if (now == seen || clock.now() - start >= options_.max_wait) {
        seen = now;
        break;
      }
      seen = now;
    }
    apply();
    std::lock_guard lock(batch_mutex_);
    // A change made during the apply has moved the generation past `seen` and gets another round.
    // Comparing and clearing running_ under one lock leaves no moment in which a change finds a
    // worker that is about to quit.
    if (generation_ == seen) {
      running_ = false;
      // Once the lock is released a new worker may set running_ again; an armed guard would clear
      // that worker's mark.
      stop.armed = false;
      return;
    }
  }
}

void FsWatchBridge::route(Table& table, const WatchItem& item) {
  if (const auto* error = std::get_if<WatchError>(&item)) {
    LOG_DEBUG(log_target, "fs-watch: watcher error", {"error", error->message});
    return;
  }
  const auto& event = std::get<WatchEvent>(item);
  std::vector<WatchSink> sinks;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [id, sub] : table.subs) {
      // An event without paths cannot be placed, so every subscription hears it.
      bool heard = event.paths.empty();
      for (const auto& p : event.paths) {
        if (heard) break;
        heard = concerns(p, sub.root, sub.recursive, sub.left_out);
      }
      if (heard) sinks.push_back(sub.sink);
    }
  }
  // The sinks are copies called without the table's lock, so they do not hold up subscribing. One
  // may still run just after its guard was dropped and must own what it touches.
  for (auto& sink : sinks) sink(event);
}

void FsWatchBridge::apply() {
  std::vector<WatchSink> rescans;
  {
    std::lock_guard apply_lock(apply_mutex_);
    std::map<std::filesystem::path, Mode> desired;
    {
      std::lock_guard lock(table_->mutex);
      for (const auto& [id, sub] : table_->subs) {
        // Subscriptions of the same root share one entry, widened until it serves them all.
        auto [at, fresh] = desired.try_emplace(sub.root, Mode{sub.recursive, sub.left_out});
        if (!fresh) widen(at->second, sub.recursive, sub.left_out);
      }
    }
    // A failed root is not tried again while a subscription names it. Once an apply finds none, it
    // is forgotten and a later subscription gets a fresh attempt.
    std::erase_if(failed_, [&](const auto& root) { return !desired.contains(root); });
    const auto previous = watched_;
    // A failure changes the plan. If /a is watched recursively and fails, /a/b is no longer inside
    // a usable root and gets its own watch in the next pass. Each further pass has added a root to
    // failed_, so the loop ends.
    for (;;) {
      std::map<std::filesystem::path, Mode> plan;
      for (const auto& [root, mode] : desired) {
        if (failed_.contains(root)) continue;
        bool inside = false;
        for (const auto& [other, other_mode] : desired)
          if (other != root && other_mode.recursive && !failed_.contains(other) && covers(other, other_mode, root, mode))
            inside = true;
        if (!inside) plan[root] = mode;
      }
      // Outdated watchers close before their replacements start. Events in between can be missed,
      // which the rescans at the end make up for.
      for (auto it = watched_.begin(); it != watched_.end();) {
        auto p = plan.find(it->first);
        if (p == plan.end() || p->second != it->second) {
          watchers_.erase(it->first);
          it = watched_.erase(it);
        } else {
          ++it;
        }
      }
      bool failed = false;
      for (const auto& [root, mode] : plan) {
        // Kept watchers, and those started in an earlier pass, are left running.
        if (auto w = watched_.find(root); w != watched_.end() && w->second == mode) continue;
        std::error_code ec;
        Result<std::unique_ptr<FileWatcher>> watcher =
            std::filesystem::exists(root, ec)
                ? FileWatcher::start(
                      root, mode.recursive, [table = table_](WatchItem item) { route(*table, item); }, mode.left_out)
                : Result<std::unique_ptr<FileWatcher>>(fail("path not found: " + root.string()));
        if (!watcher) {
          LOG_DEBUG(log_target, "fs-watch: watch failed", {"path", root.string()},
                    {"error", watcher.error().message()});
          failed_.insert(root);
          failed = true;
          continue;
        }
        watchers_[root] = std::move(*watcher);
        watched_[root] = mode;
      }
      if (!failed) break;
    }
    // Lists each watch that covers the subscription together with its mode, so that two such lists
    // show whether the coverage changed in any way.
    auto covering = [](const std::map<std::filesystem::path, Mode>& set, const Subscription& sub) {
      std::vector<std::pair<std::filesystem::path, Mode>> out;
      const Mode wanted{sub.recursive, sub.left_out};
      for (const auto& [w, mode] : set)
        if (covers(w, mode, sub.root, wanted)) out.emplace_back(w, mode);
      return out;
    };
    std::lock_guard lock(table_->mutex);
    for (auto& [id, sub] : table_->subs) {
      auto now = covering(watched_, sub);
      // Losing coverage only lowers the flag; the sink is not called.
      if (now.empty()) {
        sub.covered->store(false);
        continue;
      }
      bool was = sub.covered->exchange(true);
      // A subscription is told to re-read when it becomes covered or its covering watches differ.
      // If /a/b had its own watch and a recursive /a takes over, the list goes from /a/b to /a and
      // a rescan follows.
      if (!was || covering(previous, sub) != now) rescans.push_back(sub.sink);
    }
  }
  WatchEvent rescan;
  rescan.kind = EventKind::Other;
  rescan.rescan = true;
  for (auto& sink : rescans) sink(rescan);
}

std::vector<std::pair<std::filesystem::path, bool>> FsWatchBridge::watched_roots() const {
  // Waits for a running apply, so a half-swapped set is not seen.
  std::lock_guard lock(apply_mutex_);
  std::vector<std::pair<std::filesystem::path, bool>> out;
  for (const auto& [root, mode] : watched_) out.emplace_back(root, mode.recursive);
  return out;
}

WatchGuard watch_git_refs(FsWatchBridge& bridge, const std::filesystem::path& git_dir, std::function<void()> nudge) {
  return bridge.watch(git_dir, true, [nudge = std::move(nudge)](const WatchEvent& e) {
    bool wake = e.rescan;
    for (const auto& p : e.paths) {
      if (wake) break;
      auto text = p.string();
      // Both separators are tried. "refs/heads/main" below the git folder wakes the trigger, as
      // does "logs/refs/heads/main"; "packed-refs.lock" alone does not.
      wake = text.find("/refs/") != std::string::npos || text.find("\\refs\\") != std::string::npos ||
             text.ends_with("packed-refs");
    }
    if (wake) nudge();
  });
}

}  // namespace tessarin::engine::files
