#include "engine/files/watch/fs_watch_bridge.hpp"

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
  std::filesystem::path out = ec ? path : c;
  while (!out.empty() && !out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Whether a watch of `root` (recursive or not) covers `path`.
bool covers(const std::filesystem::path& root, bool recursive, const std::filesystem::path& path) {
  return recursive ? lies_under(path, root) : path == root;
}

}  // namespace

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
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

WatchGuard FsWatchBridge::watch(const std::filesystem::path& path, bool recursive, WatchSink sink) {
  auto covered = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id;
  {
    std::lock_guard lock(table_->mutex);
    id = ++table_->next_id;
    table_->subs.emplace(id, Subscription{normal_root(path), std::move(sink), covered, recursive});
  }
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
        if (quiet.wait_for(lock, stop_token, options_.quiet, [] { return false; }) || stop_token.stop_requested())
          return;
      }
      std::uint64_t now;
      {
        std::lock_guard lock(batch_mutex_);
        now = generation_;
      }
      if (now == seen || clock.now() - start >= options_.max_wait) {
        seen = now;
        break;
      }
      seen = now;
    }
    apply();
    std::lock_guard lock(batch_mutex_);
    if (generation_ == seen) {
      running_ = false;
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
      bool concerns = event.paths.empty();
      for (const auto& p : event.paths) {
        if (concerns) break;
        concerns = lies_under(p, sub.root) && (sub.recursive || p == sub.root || p.parent_path() == sub.root);
      }
      if (concerns) sinks.push_back(sub.sink);
    }
  }
  for (auto& sink : sinks) sink(event);
}

void FsWatchBridge::apply() {
  std::vector<WatchSink> rescans;
  {
    std::lock_guard apply_lock(apply_mutex_);
    std::map<std::filesystem::path, bool> desired;
    {
      std::lock_guard lock(table_->mutex);
      for (const auto& [id, sub] : table_->subs) desired[sub.root] = desired[sub.root] || sub.recursive;
    }
    std::erase_if(failed_, [&](const auto& root) { return !desired.contains(root); });
    const auto previous = watched_;
    for (;;) {
      std::map<std::filesystem::path, bool> plan;
      for (const auto& [root, recursive] : desired) {
        if (failed_.contains(root)) continue;
        bool inside = false;
        for (const auto& [other, other_recursive] : desired)
          if (other != root && other_recursive && !failed_.contains(other) && lies_under(root, other)) inside = true;
        if (!inside) plan[root] = recursive;
      }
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
      for (const auto& [root, recursive] : plan) {
        if (auto w = watched_.find(root); w != watched_.end() && w->second == recursive) continue;
        std::error_code ec;
        Result<std::unique_ptr<FileWatcher>> watcher =
            std::filesystem::exists(root, ec)
                ? FileWatcher::start(root, recursive, [table = table_](WatchItem item) { route(*table, item); })
                : Result<std::unique_ptr<FileWatcher>>(fail("path not found: " + root.string()));
        if (!watcher) {
          LOG_DEBUG(log_target, "fs-watch: watch failed", {"path", root.string()},
                    {"error", watcher.error().message()});
          failed_.insert(root);
          failed = true;
          continue;
        }
        watchers_[root] = std::move(*watcher);
        watched_[root] = recursive;
      }
      if (!failed) break;
    }
    auto covering = [](const std::map<std::filesystem::path, bool>& set, const std::filesystem::path& root) {
      std::vector<std::pair<std::filesystem::path, bool>> out;
      for (const auto& [w, recursive] : set)
        if (covers(w, recursive, root)) out.emplace_back(w, recursive);
      return out;
    };
    std::lock_guard lock(table_->mutex);
    for (auto& [id, sub] : table_->subs) {
      auto now = covering(watched_, sub.root);
      if (now.empty()) {
        sub.covered->store(false);
        continue;
      }
      bool was = sub.covered->exchange(true);
      if (!was || covering(previous, sub.root) != now) rescans.push_back(sub.sink);
    }
  }
  WatchEvent rescan;
  rescan.kind = EventKind::Other;
  rescan.rescan = true;
  for (auto& sink : rescans) sink(rescan);
}

std::vector<std::pair<std::filesystem::path, bool>> FsWatchBridge::watched_roots() const {
  std::lock_guard lock(apply_mutex_);
  return {watched_.begin(), watched_.end()};
}

WatchGuard watch_git_refs(FsWatchBridge& bridge, const std::filesystem::path& git_dir, std::function<void()> nudge) {
  return bridge.watch(git_dir, true, [nudge = std::move(nudge)](const WatchEvent& e) {
    bool wake = e.rescan;
    for (const auto& p : e.paths) {
      if (wake) break;
      auto text = p.string();
      wake = text.find("/refs/") != std::string::npos || text.find("\\refs\\") != std::string::npos ||
             text.ends_with("packed-refs");
    }
    if (wake) nudge();
  });
}

}  // namespace tessarin::engine::files
