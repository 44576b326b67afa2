#include "engine/search/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/files/workspace_path.hpp"
#include "engine/search/ignore_rules.hpp"

namespace tessarin::engine::search {

namespace {

constexpr std::size_t batch_size = 512;

struct Folder {
  std::string abs;
  std::string rel;
  std::string work_tree;  // the repository whose rules apply; empty: none
  unsigned depth = 0;
};

// The folders still to read, shared by the walker threads. The walk is over
// when the queue is empty and no thread is reading a folder (which could
// add more).
class FolderQueue {
public:
  void push(Folder f) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  bool pop(Folder& out, const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || busy_ == 0 || stop.load(std::memory_order_relaxed); });
    if (queue_.empty() || stop.load(std::memory_order_relaxed)) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    return true;
  }
  void done_one() {
    std::lock_guard lock(mu_);
    if (--busy_ == 0 && queue_.empty()) cv_.notify_all();
  }
  void wake_all() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Folder> queue_;
  int busy_ = 0;
};

struct Raw {
  std::string name;
  unsigned char type;
};

class Walk {
public:
  Walk(const WalkOptions& options, const WalkSink& sink) : options_(options), sink_(sink) {}

  void run(Folder root, unsigned threads) {
    queue_.push(std::move(root));
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { work(); });
  }

private:
  bool stopped() const {
    return stop_.load(std::memory_order_relaxed) ||
           (options_.stop != nullptr && options_.stop->load(std::memory_order_relaxed));
  }

  void work() {
    IgnoreRules rules;
    std::vector<WalkEntry> batch;
    Folder folder;
    while (queue_.pop(folder, stop_)) {
      if (!stopped()) read_folder(folder, rules, batch);
      queue_.done_one();
      if (options_.stop != nullptr && options_.stop->load(std::memory_order_relaxed)) halt();
    }
    if (!stopped()) flush(batch);
  }

  void halt() {
    stop_.store(true, std::memory_order_relaxed);
    queue_.wake_all();
  }

  void flush(std::vector<WalkEntry>& batch) {
    if (batch.empty()) return;
    std::lock_guard lock(sink_mu_);
    if (stop_.load(std::memory_order_relaxed)) return;
    bool more = sink_(batch);
    batch.clear();
    if (!more) halt();
  }

  void read_folder(const Folder& folder, IgnoreRules& rules, std::vector<WalkEntry>& batch) {
    int fd = ::open(folder.abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<Raw> raw;
    bool has_git = false;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (files::is_git_name(name)) {
        has_git = true;
        continue;
      }
      raw.push_back({std::string(name), e->d_type});
    }
    std::string work_tree = folder.work_tree;
    if (options_.git_ignore && has_git && folder.depth > 0) {
      if (auto nested = IgnoreRules::nested_work_tree(folder.abs); !nested.empty()) work_tree = std::move(nested);
    }
    unsigned depth = folder.depth + 1;
    for (auto& [name, type] : raw) {
      if (stopped()) break;
      if (files::is_temp_save_file(name)) continue;
      if (options_.skip_hidden && name.starts_with('.')) continue;
      EntryKind kind;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) kind = EntryKind::Directory;
      else if (type == DT_REG) kind = EntryKind::File;
      else if (type == DT_LNK) kind = EntryKind::Symlink;
      else continue;
      if (kind == EntryKind::Directory && options_.prune && options_.prune(name, depth)) continue;
      std::string abs = folder.abs;
      if (abs.back() != '/') abs.push_back('/');
      abs += name;
      if (options_.git_ignore && !work_tree.empty() && rules.is_ignored(work_tree, abs)) continue;
      std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
      if (kind == EntryKind::Directory) queue_.push(Folder{std::move(abs), rel, work_tree, depth});
      batch.push_back(WalkEntry{std::move(rel), kind});
      if (batch.size() >= batch_size) flush(batch);
    }
    ::closedir(dir);
  }

  const WalkOptions& options_;
  const WalkSink& sink_;
  FolderQueue queue_;
  std::mutex sink_mu_;
  std::atomic<bool> stop_{false};
};

}  // namespace

Result<void> walk_tree(const std::string& root, const WalkOptions& options, const WalkSink& sink) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Invalid path " + root);
  unsigned threads = options.threads;
  if (threads == 0) {
    threads = std::thread::hardware_concurrency();
    threads = threads == 0 ? 4 : std::min(threads, 8u);
  }
  std::string work_tree;
  if (options.git_ignore)
    work_tree = options.rules_from_above ? IgnoreRules::work_tree_of(root) : IgnoreRules::nested_work_tree(root);
  Walk walk(options, sink);
  walk.run(Folder{root, {}, std::move(work_tree), 0}, threads);
  return {};
}

}  // namespace tessarin::engine::search
