/*
 * Keeps an index of the paths below one root: a background thread walks the tree to fill the
 * table, and reported changes then patch it path by path or trigger a rescan. scan_mu_ orders the
 * starting of scans, the patches and the final join, while mu_ guards the table and is taken after
 * scan_mu_ where both are needed. The scan thread takes only mu_, so it can be joined by a holder
 * of scan_mu_ without a deadlock.
 */
#include "engine/search/finder.hpp"

#include <sys/stat.h>

#include "base/runtime/clock.hpp"
#include "engine/files/workspace_path.hpp"
#include "engine/search/ignore_rules.hpp"
#include "engine/search/leaves_tree.hpp"
#include "engine/search/tree_walk.hpp"

namespace tessarin::engine::search {

namespace {

// Trailing slashes do not count: "/home/a/" equals "/home/a". The size test keeps "/" itself from
// becoming empty.
bool same_folder(std::string a, std::string b) {
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return a == b;
}

bool has_hidden_name(std::string_view rel) {
  std::size_t at = 0;
  // For "a/b/c" the parts start at 0, 2 and 4. After a trailing slash `at` equals the size, which
  // substr accepts, giving an empty last part.
  while (at <= rel.size()) {
    auto slash = rel.find('/', at);
    auto part = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (files::is_git_name(part) || files::is_temp_save_file(part)) return true;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

}  // namespace

Finder::Finder(std::string root) : root_(std::move(root)) {}

Result<std::unique_ptr<Finder>> Finder::open(std::string root, std::optional<std::string> home,
                                             std::optional<files::DataFolderFence> fence) {
  if (same_folder(root, "/") || (home && same_folder(root, *home)))
    return fail("Refusing to index " + root +
                ": the filesystem root and the home folder are too large to search; open a project folder instead");
  if (fence && fence->fences(std::filesystem::path(root)))
    return fail("Refusing to index " + root + ": " + std::string(files::data_folder_refusal));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Invalid path " + root);
  std::unique_ptr<Finder> finder(new Finder(std::move(root)));
  // The work tree and the fence must be in place before start_scan, because the new thread reads
  // fence_ without a lock.
  finder->work_tree_ = IgnoreRules::work_tree_of(finder->root_);
  finder->fence_ = std::move(fence);
  finder->start_scan(false);
  return finder;
}

Finder::~Finder() {
  stop();
  std::lock_guard lock(scan_mu_);
  // Destroying a std::thread that is still joinable ends the program, and the scan uses this
  // object's members until it returns.
  if (scan_thread_.joinable()) scan_thread_.join();
}

bool Finder::wait_scanned(const rt::Clock& clock, std::chrono::milliseconds wait) const {
  auto deadline = clock.now() + wait;
  // The scan state is tested before the deadline, so a finished scan gives true even with a wait
  // of 0. Polling every 10 ms means a timeout can be noticed slightly late.
  while (scanning()) {
    if (clock.now() >= deadline) return false;
    clock.sleep_blocking(std::chrono::milliseconds(10));
  }
  return true;
}

std::size_t Finder::files() const {
  std::shared_lock lock(mu_);
  return table_.files();
}

std::size_t Finder::arena_bytes() const {
  std::shared_lock lock(mu_);
  return table_.arena_bytes();
}

// Callers hold scan_mu_ (or are the constructor).
void Finder::start_scan(bool fresh_table) {
  // Assigning over a joinable std::thread would terminate the program, so the previous scan is
  // joined even when it has long finished.
  if (scan_thread_.joinable()) scan_thread_.join();
  // Set before the thread exists, so a wait_scanned right after the start cannot mistake a scan
  // not yet running for a finished one.
  scanning_.store(true, std::memory_order_release);
  scan_thread_ = std::thread([this, fresh_table] { scan(fresh_table); });
}

void Finder::scan(bool fresh_table) {
  // The first scan fills the live table batch by batch, so searches see its
  // progress; a rescan builds a new table and swaps it in whole.
  PathTable fresh;
  WalkOptions options;
  options.stop = &stop_;
  options.fence = fence_ ? &*fence_ : nullptr;
  auto sink = [&](std::vector<WalkEntry>& batch) {
    if (fresh_table) {
      for (auto& e : batch) fresh.add(e.path, e.kind);
    } else {
      // Locked per batch, not for the whole walk, so readers get their turn between batches.
      std::unique_lock lock(mu_);
      for (auto& e : batch) table_.add(e.path, e.kind);
    }
    return true;
  };
  (void)walk_tree(root_, options, sink);
  {
    std::unique_lock lock(mu_);
    // A rescan that was stopped may hold only part of the tree, so its table is dropped and the
    // old one stays.
    if (fresh_table && !stop_.load()) table_ = std::move(fresh);
    table_.sort_and_compact();
  }
  // Cleared only after the table is swapped and sorted, so whoever waits for the scan finds the
  // finished index.
  scanning_.store(false, std::memory_order_release);
}

void Finder::request_rescan() {
  std::lock_guard lock(scan_mu_);
  if (!stop_.load() && !scanning()) start_scan(true);
}

void Finder::apply_changes(const std::vector<std::string>& paths) {
  std::lock_guard apply_lock(scan_mu_);
  if (stop_.load()) return;
  IgnoreRules rules;
  bool rescan = false;
  for (const auto& rel : paths) {
    if (rel.empty() || rel.front() == '/' || has_hidden_name(rel)) continue;
    // A changed ignore file can alter the standing of paths not in this list, so patching is not
    // enough. The file itself still goes through the steps below.
    if (rel == ".gitignore" || rel.ends_with("/.gitignore")) rescan = true;
    std::string abs = root_ + "/" + rel;
    if (fence_ && fence_->fences(std::filesystem::path(abs))) continue;
    struct stat st {};
    // lstat looks at a link itself, so a dangling link still exists and is indexed as a link. If
    // it fails, `st` is not used further down.
    bool exists = ::lstat(abs.c_str(), &st) == 0 && !path_leaves_tree(root_, rel, false);
    bool ignored = exists && !work_tree_.empty() && rules.is_ignored(work_tree_, abs);
    if (!exists || ignored) {
      std::unique_lock lock(mu_);
      table_.remove_tree(rel);
      continue;
    }
    EntryKind kind = S_ISDIR(st.st_mode) ? EntryKind::Directory : S_ISLNK(st.st_mode) ? EntryKind::Symlink
                                                                                      : EntryKind::File;
    // Sockets, fifos and devices were given File above and are dropped here, before they reach the
    // table.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    {
      std::shared_lock lock(mu_);
      if (table_.contains(rel)) continue;
    }
    // The new folder is walked without holding mu_, so searches are not held up by the disk; the
    // folder and its contents are then added under one lock.
    std::vector<WalkEntry> below;
    if (kind == EntryKind::Directory) {
      WalkOptions options;
      options.stop = &stop_;
      options.threads = 2;
      options.fence = fence_ ? &*fence_ : nullptr;
      (void)walk_tree(abs, options, [&](std::vector<WalkEntry>& batch) {
        for (auto& e : batch) below.push_back(std::move(e));
        return true;
      });
    }
    std::unique_lock lock(mu_);
    table_.add(rel, kind);
    // Walked paths are relative to the new folder: "a/b.cpp" below "src/new" is added as
    // "src/new/a/b.cpp".
    for (auto& e : below) table_.add(rel + "/" + e.path, e.kind);
  }
  // Started after the loop, so several ignore files in one list cause a single rescan.
  if (rescan && !scanning()) start_scan(true);
}

}  // namespace tessarin::engine::search
