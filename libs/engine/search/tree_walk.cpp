/*
 * Lists a folder tree on several threads and hands the entries to a sink in batches. `walk_tree`
 * checks the root, settles the thread count and the root's ignore rules, then runs one `Walk`,
 * whose callback reads a folder, filters its entries, enters the folders that remain and fills the
 * thread's own batch. Batches meet only at the sink, under one lock. A stop, asked for by the sink
 * or through the options, is polled between entries.
 */
#include "engine/search/tree_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/fs/regular_file.hpp"
#include "base/fs/walk_beneath.hpp"
#include "engine/files/workspace_path.hpp"
#include "engine/search/ignore_rules.hpp"

namespace tessarin::engine::search {

namespace {

constexpr std::size_t batch_size = 512;

// What a folder carries down the walk: the repository whose rules apply to
// its entries (empty: none).
struct Rules {
  std::string work_tree;
};

struct Raw {
  std::string name;
  EntryKind kind;
};

// One walker thread's own state: its cache of ignore rules and its batch.
struct Worker {
  IgnoreRules rules;
  std::vector<WalkEntry> batch;
};

class Walk {
public:
  Walk(const std::string& root, const WalkOptions& options, const WalkSink& sink, unsigned threads)
      : root_(root), options_(options), sink_(sink), workers_(threads) {}

  void run(int root_fd, std::string work_tree) {
    auto read = [this](const fs::WalkFolder<Rules>& folder, fs::UniqueFd fd, auto& enter, unsigned worker) {
      read_folder(folder, std::move(fd), enter, workers_[worker]);
      return !stopped();
    };
    fs::walk_beneath(root_fd, fs::WalkFolder<Rules>{{}, 0, Rules{std::move(work_tree)}},
                     fs::WalkBeneathOptions{.threads = static_cast<unsigned>(workers_.size()), .stop = options_.stop},
                     read);
    // A thread may end with a part-filled batch: a worker that kept 1,100 entries has sent 512
    // twice and still holds 76. After a stop these leftovers are dropped.
    for (auto& worker : workers_)
      if (!stopped()) flush(worker.batch);
  }

private:
  bool stopped() const {
    return stop_.load(std::memory_order_relaxed) ||
           (options_.stop != nullptr && options_.stop->load(std::memory_order_relaxed));
  }

  void flush(std::vector<WalkEntry>& batch) {
    if (batch.empty()) return;
    std::lock_guard lock(sink_mu_);
    // Tested again under the lock: a thread may have waited here while another's batch made the
    // sink answer false, and the sink must not be called after that.
    if (stop_.load(std::memory_order_relaxed)) return;
    bool more = sink_(batch);
    batch.clear();
    if (!more) stop_.store(true, std::memory_order_relaxed);
  }

  std::string absolute(const std::string& rel) const {
    if (rel.empty()) return root_;
    std::string abs = root_;
    // A root of "/" already ends in the separator, so "/" and "etc" give "/etc". `root_` is not
    // empty here, as `lstat` has refused an empty path.
    if (abs.back() != '/') abs.push_back('/');
    return abs + rel;
  }

  template <class Enter>
  void read_folder(const fs::WalkFolder<Rules>& folder, fs::UniqueFd fd, Enter& enter, Worker& worker) {
    std::vector<Raw> raw;
    bool has_git = false;
    // The whole listing is gathered before any entry is judged, since ".git" may come after
    // entries that its repository's rules cover.
    auto listed = fs::list_folder(std::move(fd), [&](const fs::FolderEntry& e) {
      if (files::is_git_name(e.name)) {
        has_git = true;
        return true;
      }
      const EntryKind kind = e.type == fs::EntryType::folder ? EntryKind::Directory
                             : e.type == fs::EntryType::link ? EntryKind::Symlink
                                                             : EntryKind::File;
      raw.push_back({std::string(e.name), kind});
      return true;
    });
    if (!listed) return;
    const std::string folder_abs = absolute(folder.path);
    std::string work_tree = folder.carry.work_tree;
    // Depth 0 is left out because `walk_tree` has settled the root's rules, perhaps from a
    // repository above it. A folder for which no nested work tree is found keeps its parent's.
    if (options_.git_ignore && has_git && folder.depth > 0) {
      if (auto nested = IgnoreRules::nested_work_tree(folder_abs); !nested.empty()) work_tree = std::move(nested);
    }
    const unsigned depth = folder.depth + 1;
    for (auto& [name, kind] : raw) {
      if (stopped()) break;
      if (files::is_temp_save_file(name)) continue;
      if (options_.skip_hidden && name.starts_with('.')) continue;
      if (kind == EntryKind::Directory && options_.prune && options_.prune(name, depth)) continue;
      std::string abs = folder_abs;
      if (abs.back() != '/') abs.push_back('/');
      abs += name;
      if (kind == EntryKind::Directory && options_.fence && options_.fence->is_data_folder(abs)) continue;
      if (options_.git_ignore && !work_tree.empty() && worker.rules.is_ignored(work_tree, abs)) continue;
      std::string rel = folder.path.empty() ? name : folder.path + "/" + name;
      // Entered before `rel` is moved into the batch, as its value is needed here. The folder's
      // contents may therefore reach the sink before the folder itself does.
      if (kind == EntryKind::Directory) enter(fs::WalkFolder<Rules>{rel, depth, Rules{work_tree}});
      worker.batch.push_back(WalkEntry{std::move(rel), kind});
      if (worker.batch.size() >= batch_size) flush(worker.batch);
    }
  }

  const std::string& root_;
  const WalkOptions& options_;
  const WalkSink& sink_;
  // One per thread, sized once and reached by the thread's index, so the rules and batches need no
  // lock.
  std::vector<Worker> workers_;
  std::mutex sink_mu_;
  std::atomic<bool> stop_{false};
};

}  // namespace

Result<void> walk_tree(const std::string& root, const WalkOptions& options, const WalkSink& sink) {
  struct stat st {};
  // `lstat` does not follow a link, so a root that is itself a link is refused just as a plain
  // file is.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Invalid path " + root);
  unsigned threads = options.threads;
  if (threads == 0) {
    threads = std::thread::hardware_concurrency();
    // An unknown processor count (0) gives 4 threads; 2 processors give 2, and 16 give 8.
    threads = threads == 0 ? 4 : std::min(threads, 8u);
  }
  std::string work_tree;
  if (options.git_ignore)
    work_tree = options.rules_from_above ? IgnoreRules::work_tree_of(root) : IgnoreRules::nested_work_tree(root);
  // A root that cannot be opened has nothing to list, as a folder below it.
  auto root_fd = fs::open_folder(root);
  if (!root_fd) return {};
  Walk walk(root, options, sink, threads);
  walk.run(root_fd->get(), std::move(work_tree));
  return {};
}

}  // namespace tessarin::engine::search
