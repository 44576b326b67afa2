/*
 * Scans a folder in rounds of at most limit entries. In each round the calling thread reads names
 * from the kernel and publishes them through a Feed, while helpers claim chunks and add metadata,
 * a lower-cased name and the git verdict. The read buffer, its position and the name blocks carry
 * over between rounds, so the next round continues where the last one stopped. Rounds and names
 * belong to the FolderScan, and the references and pointers given out depend on it.
 */
#include "engine/files/folder_scan.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/ignore_rules.hpp"
#include "engine/files/workspace_path.hpp"

namespace tessarin::engine::files {

namespace {

// Small reads let helpers start on the first names early.
constexpr std::size_t read_buffer_size = 32 * 1024;
constexpr std::size_t block_size = 64 * 1024;
// Entries per claim; folder bytes (as the folder's size gives them, a
// rough count of its names) per helper.
constexpr std::size_t chunk_size = 256;
// A folder of 4 KiB gives 4096 / 16384 = 0 helpers, and the calling thread does the work alone.
constexpr std::size_t folder_bytes_per_helper = 16 * 1024;
constexpr std::size_t entries_per_helper = 512;
// A git verdict costs several system calls per entry: more helpers then.
constexpr std::size_t max_helpers = 7;
constexpr std::size_t max_helpers_with_rules = 11;
// Feed packs two things into one atomic: the top bit marks the end, the lower 63 count the
// published entries.
constexpr std::uint64_t done_bit = std::uint64_t{1} << 63;

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// The entries read so far, handed out in chunks as they come in; a worker
// that runs out waits for the reader until it marks the end.
class FolderScan::Feed final : public ChunkClaim {
public:
  std::optional<Range> next() override {
    for (;;) {
      // Pairs with the release in publish: whoever sees the count also sees the entries and names
      // written before it.
      const std::uint64_t state = state_.load(std::memory_order_acquire);
      const std::size_t ready = static_cast<std::size_t>(state & ~done_bit);
      std::size_t from = next_.load(std::memory_order_relaxed);
      if (from < ready) {
        const std::size_t to = std::min(ready, from + chunk_size);
        // Only one worker can move next_ on from this value; the others, and a spurious failure,
        // go round again.
        if (next_.compare_exchange_weak(from, to, std::memory_order_relaxed)) return Range{from, to};
        continue;
      }
      if (state & done_bit) return std::nullopt;
      // Sleeps only while the state still equals the value loaded above, so a publish or finish in
      // between is not missed.
      state_.wait(state, std::memory_order_acquire);
    }
  }
  // Stores the bare count and would clear the end mark, so it must not be called after finish.
  void publish(std::size_t ready) {
    state_.store(ready, std::memory_order_release);
    state_.notify_all();
  }
  void finish() {
    state_.fetch_or(done_bit, std::memory_order_acq_rel);
    state_.notify_all();
  }

private:
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::size_t> next_{0};
};

FolderScan::FolderScan(int dir_fd, const IgnoreRules* rules, std::filesystem::path folder, std::string git_prefix,
                       FanOut fan_out, CancelFlag cancel)
    : fd_(dir_fd),
      rules_(rules),
      folder_(std::move(folder)),
      git_prefix_(std::move(git_prefix)),
      fan_out_(std::move(fan_out)),
      cancel_(std::move(cancel)),
      buffer_(read_buffer_size) {}

FolderScan::~FolderScan() = default;

// Earlier names stay where they are: a full block is kept and a new one added, and growth of
// blocks_ moves only the pointers. A request must fit in one block. With 65400 bytes used, asking
// for 200 passes 65536 and starts a new block.
char* FolderScan::name_space(std::size_t size) {
  if (blocks_.empty() || block_used_ + size > block_size) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  block_used_ += size;
  return at;
}

// Runs on the calling thread while helpers may already look at the entries
// published; it never grows `entries` past the capacity reserved, so they
// stay where they are.
void FolderScan::read_names(ScanRound& round, std::size_t limit, Feed& feed) {
  // Marks the end on each way out, a cancel or a read error included; without it the workers would
  // wait in next forever.
  struct End {
    Feed& feed;
    ~End() { feed.finish(); }
  } end{feed};
  auto& entries = round.entries;
  // On reaching the limit the rest of the buffer is left unread, and the next round begins with
  // it.
  while (entries.size() < limit && !at_end_) {
    if (buffer_at_ == buffer_size_) {
      if (cancel_->load()) return;
      // Published before the system call, which may block, so that helpers can work on the last
      // buffer's names meanwhile.
      feed.publish(entries.size());
      auto got = ::getdents64(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        // The names read before the error are already published and still get their metadata.
        round.read_error = errno;
        return;
      }
      if (got == 0) {
        at_end_ = true;
        break;
      }
      buffer_at_ = 0;
      buffer_size_ = static_cast<std::size_t>(got);
    }
    auto* d = reinterpret_cast<const struct dirent64*>(buffer_.data() + buffer_at_);
    buffer_at_ += d->d_reclen;
    std::string_view name = d->d_name;
    if (name == "." || name == ".." || is_git_name(name)) continue;
    ScannedEntry e;
    e.ascii = all_ascii(name);
    e.utf8 = e.ascii || text::is_valid_utf8(name);
    if (e.utf8 && is_temp_save_file(name)) continue;
    // Copied because the next read overwrites the buffer. The extra byte keeps the terminating NUL
    // that fstatat needs.
    char* copy = name_space(name.size() + 1);
    std::memcpy(copy, name.data(), name.size() + 1);
    e.name = copy;
    e.name_size = static_cast<std::uint32_t>(name.size());
    entries.push_back(e);
  }
  feed.publish(entries.size());
}

const ScanRound& FolderScan::next_round(std::size_t limit) {
  // Held by pointer, so the reference returned stays valid when later rounds are added.
  auto& round = *rounds_.emplace_back(std::make_unique<ScanRound>());
  round.entries.reserve(limit);
  // Left uninitialised: metas[i] has a meaning only where entry i has error 0.
  round.metas = std::make_unique_for_overwrite<struct stat[]>(limit);

  struct stat folder_meta {};
  const std::size_t folder_bytes =
      ::fstat(fd_, &folder_meta) == 0 ? static_cast<std::size_t>(std::max<off_t>(folder_meta.st_size, 0)) : 0;
  // The smallest bound wins. Without rules, a 64 KiB folder, a limit of 4096 and 8 hardware
  // threads give min(7, 4, 8, 7) = 4. An unknown thread count is reported as 0, is raised to 1 and
  // yields no helpers.
  const std::size_t helpers =
      std::min({rules_ ? max_helpers_with_rules : max_helpers, folder_bytes / folder_bytes_per_helper,
                limit / entries_per_helper,
                static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1)});
  // One string per helper and one for the caller, so each worker appends without a lock. Sized
  // before the helpers start, since a later resize would move strings in use.
  round.lowered.resize(helpers + 1);

  Feed feed;
  std::atomic<std::size_t> slots{0};
  const auto caller = std::this_thread::get_id();
  auto worker = [&](ChunkClaim& claim) {
    const std::size_t slot = slots.fetch_add(1);
    auto& lowered = round.lowered[slot];
    // libgit2's repository handle is not shared between threads: each
    // helper opens its own.
    std::unique_ptr<IgnoreRules> own;
    const IgnoreRules* verdicts = rules_;
    if (rules_ && std::this_thread::get_id() != caller) {
      own = std::make_unique<IgnoreRules>(folder_);
      // Going on without rules would report ignored entries as not ignored, so the worker fails
      // instead.
      if (!own->active()) throw std::runtime_error("the repository could not be opened again");
      verdicts = own.get();
    }
    std::string path = git_prefix_;
    while (auto range = claim.next()) {
      if (cancel_->load()) return;
      for (std::size_t i = range->from; i < range->to; ++i) {
        auto& e = round.entries[i];
        auto& meta = round.metas[i];
        e.error = ::fstatat(fd_, e.name, &meta, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        if (!e.ascii) {
          e.lowered_slot = static_cast<std::uint8_t>(slot);
          // An offset rather than a pointer, because the string may move as it grows. ASCII names
          // get no copy here.
          e.lowered_at = static_cast<std::uint32_t>(lowered.size());
          lowered += text::lower_full(e.name_view());
          e.lowered_size = static_cast<std::uint32_t>(lowered.size() - e.lowered_at);
        }
        if (verdicts) {
          // Cuts the reused path back to the prefix: with "src/" and a folder "gen" it becomes
          // "src/gen/".
          path.resize(git_prefix_.size());
          path.append(e.name, e.name_size);
          // The slash tells git that this is a folder; a pattern such as "build/" matches folders
          // only.
          if (e.error == 0 && S_ISDIR(meta.st_mode)) path += '/';
          e.ignored = verdicts->ignored_relative(path.c_str());
        }
      }
    }
  };
  // The helpers use feed, slots and round by reference, so they must all have finished when run
  // returns.
  fan_out_.run(feed, helpers, worker, [&] { read_names(round, limit, feed); });
  return round;
}

}  // namespace tessarin::engine::files
