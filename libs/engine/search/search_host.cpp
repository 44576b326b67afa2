/*
 * Answers file-name queries from indexes kept between requests, and builds, refreshes and drops
 * those indexes. query_files takes one of two routes: the home folder is ranked from a finished
 * walk's snapshot, while other folders go through index_for, catch_up and a bounded wait before
 * the finder's table is searched. Watch events are only queued on the handle and reach the finder
 * at the next catch_up. Indexes leave the map under entries_mu_ but are released after it is
 * unlocked. Background work holds the host weakly or not at all, so the destructor can run while
 * jobs are still going.
 */
#include "engine/search/search_host.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/log/log.hpp"
#include "base/process/allocator_trimmer.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/watch/fs_watch_bridge.hpp"
#include "engine/search/path_table.hpp"
#include "engine/search/tree_walk.hpp"

namespace tessarin::engine::search {

namespace {

constexpr std::string_view log_target = "tessarin_engine::search";
constexpr std::size_t pending_cap = 10000;

// Makes "/a/b/" and "/a/b" share one map key. The size check keeps "/" itself from becoming empty.
std::string folder_key(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Folders the home walk never enters (compared in lower case).
bool prune_home_folder(std::string_view name, unsigned depth) {
  std::string n = text::ascii_lower(name);
  for (std::string_view skip : {".git", "node_modules", "__pycache__", "venv", "site-packages"})
    if (n == skip) return true;
  // The names below are skipped only at depth 1, so a "library" folder deep inside a project is
  // still indexed.
  if (depth != 1) return false;
  for (std::string_view skip : {"library", "appdata", "applications"})
    if (n == skip) return true;
  for (std::string_view cloud : {"onedrive", "icloud drive", "iclouddrive", "dropbox", "google drive", "my drive",
                                 "box", "box sync", "pcloud drive", "creative cloud files"}) {
    if (n == cloud) return true;
    // A longer name counts only when a separator follows the prefix: "box-old" has '-' after "box"
    // and is skipped, while "boxes" has 'e' there and is kept.
    if (n.size() > cloud.size() && n.starts_with(cloud)) {
      char next = n[cloud.size()];
      if (next == ' ' || next == '-' || next == '(') return true;
    }
  }
  return false;
}

}  // namespace

// --- IndexHandle -------------------------------------------------------------

IndexHandle::~IndexHandle() = default;

std::unique_ptr<Finder> IndexHandle::take() {
  std::unique_ptr<Finder> out;
  std::unique_ptr<files::WatchGuard> watch;
  {
    std::unique_lock lock(mu_);
    out = std::move(finder_);
    watch = std::move(watch_);
  }
  return out;  // the watch guard unsubscribes here, outside the lock
}

// If the finder was already taken out, the guard is not stored and is destroyed on return, so a
// released index keeps no subscription.
void IndexHandle::set_watch(std::unique_ptr<files::WatchGuard> guard) {
  std::unique_lock lock(mu_);
  if (finder_) watch_ = std::move(guard);
}

void IndexHandle::note_change(std::vector<std::string> rel_paths, bool rescan) {
  std::lock_guard lock(pending_mu_);
  if (rescan) rescan_ = true;
  for (auto& p : rel_paths) pending_.push_back(std::move(p));
  // Past the cap, one rescan replaces the single paths: 9990 waiting and 20 more make 10010, so
  // the list is emptied. Exactly 10000 are kept. Paths noted later gather again beside the rescan
  // flag.
  if (pending_.size() > pending_cap) {
    pending_.clear();
    rescan_ = true;
  }
}

// Empties the queue under pending_mu_ and unlocks it before touching the finder, so note_change
// does not wait while changes are applied. What was queued for a finder already taken out is
// dropped.
void IndexHandle::catch_up() {
  std::vector<std::string> paths;
  bool rescan = false;
  {
    std::lock_guard lock(pending_mu_);
    paths.swap(pending_);
    rescan = std::exchange(rescan_, false);
  }
  if (paths.empty() && !rescan) return;
  with_finder([&](Finder* f) {
    if (f == nullptr) return;
    if (!paths.empty()) f->apply_changes(paths);
    if (rescan) f->request_rescan();
  });
}

// --- WorkspaceSearchHost ------------------------------------------------------

template <class Fn>
bool WorkspaceSearchHost::start_job(std::string_view name, Fn&& fn) {
  // The job is not given the group's stop token. A long job has to end by another signal, such as
  // the home walk's flag or a stopped finder.
  return threads_.start(name, [fn = std::forward<Fn>(fn)](std::stop_token) mutable { fn(); }).has_value();
}

WorkspaceSearchHost::WorkspaceSearchHost(SearchHostOptions options) : options_(std::move(options)) {}

// The constructor is private, which rules out make_shared. The host must be owned by a shared_ptr,
// because the reaper and the home walk rely on weak_from_this.
std::shared_ptr<WorkspaceSearchHost> WorkspaceSearchHost::create(SearchHostOptions options) {
  return std::shared_ptr<WorkspaceSearchHost>(new WorkspaceSearchHost(std::move(options)));
}

// The order matters: the home walk and the finders are told to stop before the thread group is, as
// its jobs do not see the group's stop and could otherwise keep running for long.
WorkspaceSearchHost::~WorkspaceSearchHost() {
  {
    std::lock_guard lock(home_mu_);
    if (home_slot_.scan) home_slot_.scan->store(true);
  }
  {
    std::lock_guard lock(entries_mu_);
    for (auto& [_, entry] : entries_)
      entry.index->with_finder([](Finder* f) {
        if (f != nullptr) f->stop();
      });
  }
  // Scans stopped and walks cancelled, the host's threads end soon; the
  // reaper ends on the group's stop.
  threads_.stop();
}

SearchInstant WorkspaceSearchHost::now() const { return options_.clock.get().now(); }

bool WorkspaceSearchHost::is_home(const std::string& path) const {
  return options_.home && folder_key(*options_.home) == folder_key(path);
}

// Called on first use rather than in the constructor, where weak_from_this would still be empty. A
// failed start is logged and not tried again, since call_once counts it as done.
void WorkspaceSearchHost::start_reaper() {
  if (!options_.reaper) return;
  std::call_once(reaper_once_, [this] {
    auto started = threads_.start("search-reaper", [weak = weak_from_this()](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any period;
      while (true) {
        {
          std::unique_lock lock(mutex);
          // The predicate is constantly false, so only the period's end or a stop ends the wait.
          // Both return false, hence the separate look at the stop token.
          if (period.wait_for(lock, stop, reaper_period, [] { return false; }) || stop.stop_requested()) return;
        }
        // Locked anew for each sweep and let go after it, so the sleeping thread does not keep the
        // host alive.
        auto host = weak.lock();
        if (!host) return;
        host->sweep();
      }
    });
    if (!started) LOG_WARN(log_target, "workspace search reaper did not start", {"error", started.error().message()});
  });
}

void WorkspaceSearchHost::watch_index(const std::string& path, const WorkspaceSearchIndex& index) {
  if (!options_.watch) return;
  // The handle owns the guard of this subscription, so a strong reference in the callback could
  // keep the index alive through its own watch.
  std::weak_ptr<IndexHandle> weak = index;
  std::filesystem::path root(path);
  auto guard = options_.watch->watch(root, true, [weak, root](const files::WatchEvent& e) {
    auto handle = weak.lock();
    if (!handle) return;
    std::vector<std::string> rel;
    for (const auto& p : e.paths) {
      // Drops the root itself and paths outside it; the rest become relative, "/w/src/a.cpp" under
      // "/w" giving "src/a.cpp". A rescan is passed on even when no path is left.
      if (!files::lies_under(p, root) || p == root) continue;
      rel.push_back(p.lexically_relative(root).generic_string());
    }
    handle->note_change(std::move(rel), e.rescan);
  });
  index->set_watch(std::make_unique<files::WatchGuard>(std::move(guard)));
}

Result<WorkspaceSearchIndex> WorkspaceSearchHost::index_for(const std::string& path_in, bool pin) {
  start_reaper();
  std::string path = folder_key(path_in);
  auto t = now();
  std::optional<std::pair<std::string, WorkspaceSearchIndex>> evicted;
  WorkspaceSearchIndex index;
  {
    // Held from the lookup to the insertion, so two requests for the same new folder cannot create
    // two finders.
    std::lock_guard lock(entries_mu_);
    if (auto it = entries_.find(path); it != entries_.end()) {
      it->second.last_used = t;
      // A pin is never taken back by a later request without one. It holds off release_unpinned
      // only; capacity and idleness drop pinned indexes too.
      it->second.pinned = it->second.pinned || pin;
      return it->second.index;
    }
    auto t0 = now();
    auto finder = Finder::open(path, options_.home, options_.fence);
    if (!finder) return fail(finder.error().message());
    LOG_INFO(log_target, "workspace search index created", {"root", path});
    index = std::make_shared<IndexHandle>(std::move(*finder));
    // Serves the log alone, so a failed start is ignored. It holds the clocks by pointer and the
    // index by shared_ptr, not the host.
    start_job("search-scan-log", [index, path, t0, clock = &options_.clock.get(),
                                  scan = &options_.scan_clock.get()] {
      if (!wait_for_scan(*scan, index, std::chrono::seconds(600))) return;
      index->with_finder([&](Finder* f) {
        // The wait also succeeds when the finder has been taken out, so null has to be checked
        // again here.
        if (f == nullptr || f->scanning()) return;
        LOG_INFO(log_target, "workspace search index scanned", {"root", path}, {"files", f->files()},
                 {"scan_ms", whole_ms(clock->now() - t0)}, {"arena_bytes", f->arena_bytes()});
      });
    });
    // Makes room before the insertion, so the map never exceeds the limit: with 7 held, the one
    // with the earliest last use goes and the new one becomes the seventh.
    if (entries_.size() >= max_indexes) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
      evicted.emplace(oldest->first, oldest->second.index);
      entries_.erase(oldest);
    }
    entries_.emplace(path, Entry{index, t, pin});
  }
  // Subscribing and releasing come after the map's lock is gone, so requests for other folders do
  // not wait for them.
  watch_index(path, index);
  if (evicted) release(evicted->first, std::move(evicted->second), "capacity");
  return index;
}

// Looks before it checks the deadline, so a wait of zero is a single look. With 25 ms it looks at
// about 0, 10, 20 and 30 ms, then gives up. A finder taken out counts as done, so callers must
// still handle null.
bool WorkspaceSearchHost::wait_for_scan(const rt::Clock& clock, const WorkspaceSearchIndex& index,
                                        std::chrono::milliseconds wait) {
  auto deadline = clock.now() + wait;
  while (true) {
    bool done = index->with_finder([](Finder* f) { return f == nullptr || !f->scanning(); });
    if (done) return true;
    if (clock.now() >= deadline) return false;
    clock.sleep_blocking(std::chrono::milliseconds(10));
  }
}

// Stops the scan at once on the calling thread and leaves the rest to a job, because take() needs
// the exclusive lock and waits for searches still inside with_finder. If the index is released
// twice, the second take() yields null and nothing is logged again.
void WorkspaceSearchHost::release(const std::string& path, WorkspaceSearchIndex index, const std::string& reason) {
  index->with_finder([](Finder* f) {
    if (f != nullptr) f->stop();
  });
  auto job = [path, index, reason]() mutable {
    if (auto finder = index->take()) {
      // Read before the reset, as the log line comes after the finder is gone. The allocator is
      // trimmed after the reset, once there is freed memory to give back.
      std::size_t files = finder->files();
      std::size_t arena = finder->arena_bytes();
      finder.reset();  // ends its scan thread
      (void)process::trim_allocator();
      LOG_INFO(log_target, "workspace search index evicted", {"root", path}, {"reason", reason}, {"files", files},
               {"arena_bytes", arena});
    }
    index.reset();
  };
  // Without a thread the index is dropped here, without a log.
  (void)start_job("search-release", std::move(job));
}

void WorkspaceSearchHost::release_unpinned(const std::string& path_in) {
  std::string path = folder_key(path_in);
  if (is_home(path)) {
    std::lock_guard lock(home_mu_);
    if ((home_slot_.index || home_slot_.scan) && !home_slot_.pinned) evict_home_slot();
    return;
  }
  WorkspaceSearchIndex index;
  {
    std::lock_guard lock(entries_mu_);
    auto it = entries_.find(path);
    // Unknown and pinned folders are left alone without an error.
    if (it == entries_.end() || it->second.pinned) return;
    index = std::move(it->second.index);
    entries_.erase(it);
  }
  release(path, std::move(index), "released");
}

void WorkspaceSearchHost::sweep() {
  auto t = now();
  std::vector<std::pair<std::string, WorkspaceSearchIndex>> idle;
  {
    std::lock_guard lock(entries_mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // A request may set last_used after `t` was read; the first test keeps such an entry and
      // avoids a negative age. An index last used at 0 s stays at 899 s and goes at 900 s, pinned
      // or not.
      if (it->second.last_used <= t && t - it->second.last_used >= idle_limit) {
        idle.emplace_back(it->first, std::move(it->second.index));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [path, index] : idle) release(path, std::move(index), "idle");
  // Taken only after entries_mu_ was unlocked above, which keeps the two locks from being nested.
  std::lock_guard lock(home_mu_);
  if ((home_slot_.index || home_slot_.scan) && home_slot_.last_used && *home_slot_.last_used <= t &&
      t - *home_slot_.last_used >= idle_limit)
    evict_home_slot();
}

std::vector<std::string> WorkspaceSearchHost::indexed_folders() const {
  std::lock_guard lock(entries_mu_);
  std::vector<std::string> out;
  for (const auto& [path, _] : entries_) out.push_back(path);
  return out;
}

void WorkspaceSearchHost::evict_home_slot() {
  // Cancel first: replacing the slot drops the host's only reference to the flag. The wake-up then
  // lets waiters in home_index see that no walk is left and return null. Callers that already hold
  // the old index keep it.
  if (home_slot_.scan) home_slot_.scan->store(true);
  home_slot_ = HomeSlot{};
  home_cv_.notify_all();
  LOG_INFO(log_target, "workspace search home index evicted");
}

std::shared_ptr<const HomeFolderIndex> WorkspaceSearchHost::home_index(const std::string& path, bool pin,
                                                                       std::chrono::milliseconds wait) {
  start_reaper();
  auto t = now();
  std::unique_lock lock(home_mu_);
  home_slot_.last_used = t;
  home_slot_.pinned = home_slot_.pinned || pin;
  // An old index is refreshed in the background and still returned below, so only callers that
  // find no index at all wait.
  bool stale = !home_slot_.index || now() - home_slot_.index->built_at >= home_refresh_age;
  if (stale && !home_slot_.scan) {
    home_slot_.scan = std::make_shared<std::atomic<bool>>(false);
    bool started = start_job("search-home", [weak = weak_from_this(), clock = &options_.clock.get(),
                                             root = folder_key(path), token = home_slot_.scan,
                                             cap = options_.home_entry_cap, fence = options_.fence] {
      walk_home(weak, *clock, root, token, cap, fence);
    });
    if (!started) {
      // Without this the slot would look busy for good: no later call would start a walk, and this
      // one would wait for nothing.
      home_slot_.scan.reset();
      LOG_WARN(log_target, "home search index did not start", {"error", "the thread could not be started"});
    }
  }
  if (home_slot_.index) return home_slot_.index;
  if (!home_slot_.scan || wait.count() == 0) return nullptr;
  // Also ends when the walk is evicted, so the result may be null even before the time is up.
  home_cv_.wait_for(lock, wait, [&] { return home_slot_.index || !home_slot_.scan; });
  return home_slot_.index;
}

void WorkspaceSearchHost::walk_home(std::weak_ptr<WorkspaceSearchHost> weak, const rt::Clock& clock, std::string path,
                                    std::shared_ptr<std::atomic<bool>> token, std::size_t cap,
                                    const std::optional<files::DataFolderFence>& fence) {
  auto t0 = clock.now();
  auto built = std::make_shared<HomeFolderIndex>();
  WalkOptions options;
  options.skip_hidden = true;
  options.rules_from_above = false;
  options.prune = prune_home_folder;
  options.stop = token.get();
  options.fence = fence ? &*fence : nullptr;
  (void)walk_tree(path, options, [&](std::vector<WalkEntry>& batch) {
    for (auto& e : batch) {
      std::string text = text::decode_lossy(e.path);
      std::string lower = text::ascii_lower(text);
      built->entries.push_back(HomeEntry{std::move(text), std::move(lower), e.kind == EntryKind::Directory});
    }
    // The cap is checked after a whole batch, so the list can overshoot: with a cap of 10, 8
    // entries and a batch of 5 make 13, and the resize below cuts them to 10.
    return built->entries.size() < cap;
  });
  if (built->entries.size() > cap) built->entries.resize(cap);
  // Age counts from the end of the walk, so a slow walk does not deliver an index that is already
  // stale.
  built->built_at = clock.now();
  // Should this be the host's last reference, its end runs here; its
  // threads' stop does not wait for the thread it runs on.
  auto host = weak.lock();
  if (!host) return;
  // Declared after `host`, so the mutex is unlocked before that reference is dropped and can end
  // the host.
  std::lock_guard lock(host->home_mu_);
  // After an eviction the slot may be empty or belong to a newer walk with its own token; in
  // either case this result is discarded instead of replacing the newer state.
  if (host->home_slot_.scan != token || token->load()) return;
  LOG_INFO(log_target, "workspace search home index scanned", {"root", path}, {"entries", built->entries.size()},
           {"scan_ms", whole_ms(built->built_at - t0)});
  host->home_slot_.index = std::move(built);
  host->home_slot_.scan.reset();
  host->home_cv_.notify_all();
}

FileSearchResult rank_home_entries(const HomeFolderIndex& index, std::string_view query, std::size_t limit,
                                   FileMatchKind kind) {
  FileSearchResult out;
  std::string q = text::ascii_lower(text::trim(query));
  // An empty query lists files only: Directories returns nothing here, and Any passes over
  // directories below.
  if (kind == FileMatchKind::Directories && q.empty()) return out;
  struct Ranked {
    const HomeEntry* e;
    int rank;
    std::size_t depth;
  };
  std::vector<Ranked> ranked;
  for (const auto& e : index.entries) {
    bool take = kind == FileMatchKind::Any ? (!q.empty() || !e.is_directory)
                : kind == FileMatchKind::FilesOnly ? !e.is_directory
                                                   : e.is_directory;
    if (!take) continue;
    int rank = 0;
    if (!q.empty()) {
      auto slash = e.lower.rfind('/');
      std::string_view name = slash == std::string::npos ? std::string_view(e.lower) : std::string_view(e.lower).substr(slash + 1);
      // For "main": "src/main" gets 3, "src/main.cpp" 2, "src/domain.txt" 1, and "main/util.h" 0
      // because only its folder matches. A query with a slash can match only the whole path, so it
      // ranks 0.
      if (name == q) rank = 3;
      else if (name.starts_with(q)) rank = 2;
      else if (name.find(q) != std::string_view::npos) rank = 1;
      else if (e.lower.find(q) != std::string::npos) rank = 0;
      else continue;
    }
    ranked.push_back({&e, rank, static_cast<std::size_t>(std::count(e.path.begin(), e.path.end(), '/'))});
  }
  std::size_t keep = std::min(limit, ranked.size());
  // Orders just the first `keep` rows. Ties go to fewer slashes, then the shorter path, then byte
  // order, so the result does not depend on the order of the walk.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                    [](const Ranked& a, const Ranked& b) {
                      if (a.rank != b.rank) return a.rank > b.rank;
                      if (a.depth != b.depth) return a.depth < b.depth;
                      if (a.e->path.size() != b.e->path.size()) return a.e->path.size() < b.e->path.size();
                      return a.e->path < b.e->path;
                    });
  for (std::size_t i = 0; i < keep; ++i)
    out.matches.push_back(FileMatch{ranked[i].e->path, ranked[i].rank, ranked[i].e->is_directory});
  return out;
}

Result<FileSearchResult> WorkspaceSearchHost::query_files(const std::string& folder, std::string_view query,
                                                          std::size_t limit, FileMatchKind kind,
                                                          std::chrono::milliseconds wait) {
  if (is_home(folder)) {
    auto home = home_index(folder, false, wait);
    // No finished walk yet: reported as still indexing, so that the empty list is not read as "no
    // matches".
    if (!home) return FileSearchResult{{}, true};
    return rank_home_entries(*home, query, limit, kind);
  }
  auto index = index_for(folder, false);
  if (!index) return fail(index.error());
  (*index)->catch_up();
  FileSearchResult out;
  // Running out of time does not end the query; it searches what the table holds so far and marks
  // the result as indexing.
  out.indexing = !wait_for_scan(options_.scan_clock, *index, wait);
  bool present = (*index)->with_finder([&](Finder* f) {
    if (f == nullptr) return false;
    auto hits = f->read([&](const PathTable& t) { return search_names(t, query, kind, limit); });
    for (auto& h : hits)
      if (!h.path.empty()) out.matches.push_back(FileMatch{std::move(h.path), h.score, h.kind == EntryKind::Directory});
    return true;
  });
  // The index was released between index_for and the search. The wait above counted that as done,
  // so the flag is set to true here.
  if (!present) return FileSearchResult{{}, true};
  if (out.matches.size() > limit) out.matches.resize(limit);
  return out;
}

}  // namespace tessarin::engine::search
