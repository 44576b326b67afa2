// A walk over the folders below a folder that follows no link. Every folder
// is opened beneath the root's descriptor with no link anywhere on the way
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; one name at a time
// with O_NOFOLLOW on kernels without it), so a link swapped in mid-walk
// leads nowhere, and its entries are listed through that descriptor, each
// with its own type. Folders are read in the order they were entered (first
// in, first out: breadth first on one thread), by one thread or several.
//
// Blocking: `walk_beneath` returns when every folder is read or the walk was
// stopped, and every thread it started has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {

// Sockets, fifos and devices are never listed.
enum class EntryType : std::uint8_t { file, folder, link };

struct FolderEntry {
  std::string_view name{};
  EntryType type = EntryType::file;
};

// The folder `relative` below `folder_fd` ("/" between names; "" is the
// folder itself), opened for listing with no link followed on the way.
// Names are taken as they are: a caller that takes them from outside
// refuses ".." first.
Result<UniqueFd> open_folder_below(int folder_fd, std::string_view relative);

// Calls `visit` with each entry of the folder (".", ".." left out), the type
// from the listing where it gives one, else looked at without following;
// `visit` answering false ends the listing. Takes the descriptor.
Result<void> list_folder(UniqueFd folder, const std::function<bool(const FolderEntry&)>& visit);

template <class Carry>
struct WalkFolder {
  std::string path{};  // below the root, "/" between names; "" is the root
  unsigned depth = 0;  // 0: the root
  Carry carry{};       // what the caller attached when it entered the folder
};

struct WalkBeneathOptions {
  unsigned threads = 1;
  const std::atomic<bool>* stop = nullptr;  // set: the walk ends soon
};

namespace walk_detail {

// The folders still to read. The walk is over when the queue is empty and
// no thread is reading a folder (which could add more).
template <class Carry>
class FolderQueue {
public:
  void push(WalkFolder<Carry> folder) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(folder));
    }
    cv_.notify_one();
  }
  bool pop(WalkFolder<Carry>& out, const std::atomic<bool>& halted) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || busy_ == 0 || halted.load(std::memory_order_relaxed); });
    if (queue_.empty() || halted.load(std::memory_order_relaxed)) return false;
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
  std::deque<WalkFolder<Carry>> queue_;
  int busy_ = 0;
};

}  // namespace walk_detail

// Reads `root` (the folder `root_fd` itself, path "") and then every folder
// entered, each as `read(folder, fd, enter, worker)`: `fd` is the folder
// open for listing (hand it to `list_folder`), `enter(WalkFolder)` queues a
// folder below it at once, `worker` is the reading thread's number (0 to
// threads - 1), for state of its own. `read` answering false, or `stop`
// being set, ends the walk. A folder that cannot be opened (gone, a link
// now, not readable) is passed over. `read` runs on several threads at once
// when `threads` is more than one.
template <class Carry, class Read>
void walk_beneath(int root_fd, WalkFolder<Carry> root, const WalkBeneathOptions& options, Read read) {
  walk_detail::FolderQueue<Carry> queue;
  std::atomic<bool> halted{false};
  auto halt = [&] {
    halted.store(true, std::memory_order_relaxed);
    queue.wake_all();
  };
  auto stopped = [&] {
    return halted.load(std::memory_order_relaxed) ||
           (options.stop != nullptr && options.stop->load(std::memory_order_relaxed));
  };
  auto enter = [&queue](WalkFolder<Carry> folder) { queue.push(std::move(folder)); };
  auto work = [&](unsigned worker) {
    WalkFolder<Carry> folder;
    while (queue.pop(folder, halted)) {
      if (!stopped()) {
        auto fd = open_folder_below(root_fd, folder.path);
        if (fd && !read(static_cast<const WalkFolder<Carry>&>(folder), std::move(*fd), enter, worker)) halt();
      }
      queue.done_one();
      if (options.stop != nullptr && options.stop->load(std::memory_order_relaxed)) halt();
    }
  };
  queue.push(std::move(root));
  const unsigned threads = options.threads == 0 ? 1 : options.threads;
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work, i);
}

}  // namespace tessarin::fs
