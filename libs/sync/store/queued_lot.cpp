#include "sync/store/queued_lot.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tessarin::sync {

// A record: the header, then the chat id, the batch id and the bytes, the
// whole rounded up to the header's alignment.
struct QueuedLot::Header {
  SharedFailureHandler on_failure;
  std::uint64_t seq = 0;
  std::uint32_t doc = 0, id = 0, bytes = 0;
};

namespace {

constexpr std::size_t align = alignof(std::uint64_t);

std::size_t rounded(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Pages of the standard size kept for the next lots. A lot is written every
// few milliseconds while chats stream, and unmapping its page each time
// makes the kernel interrupt every processor that runs one of the engine's
// threads to flush its address cache; a few kept pages end that, and a
// burst's extra pages still go back to the system.
class KeptPages {
public:
  static constexpr std::size_t most = 16;

  void* take() {
    std::lock_guard lock(mutex_);
    if (pages_.empty()) return nullptr;
    void* p = pages_.back();
    pages_.pop_back();
    return p;
  }
  // False when enough are kept already: the caller unmaps it.
  bool keep(void* p) {
    std::lock_guard lock(mutex_);
    if (pages_.size() >= most) return false;
    pages_.push_back(p);
    return true;
  }

private:
  std::mutex mutex_;
  std::vector<void*> pages_;
};

KeptPages& kept_pages() {
  // Never destroyed: lots may be cleared by threads still running at exit.
  static auto* kept = new KeptPages;
  return *kept;
}

}  // namespace

QueuedLot::QueuedLot(QueuedLot&& other) noexcept
    : pages_(std::exchange(other.pages_, {})),
      count_(std::exchange(other.count_, 0)),
      last_seq_(std::exchange(other.last_seq_, 0)) {}

QueuedLot& QueuedLot::operator=(QueuedLot&& other) noexcept {
  if (this != &other) {
    clear();
    pages_ = std::exchange(other.pages_, {});
    count_ = std::exchange(other.count_, 0);
    last_seq_ = std::exchange(other.last_seq_, 0);
  }
  return *this;
}

std::byte* QueuedLot::room(std::size_t n) {
  if (pages_.empty() || pages_.back().size - pages_.back().used < n) {
    // A batch larger than a page gets a mapping of its own size.
    std::size_t size = std::max(page_bytes, rounded(n, 4096));
    void* p = size == page_bytes ? kept_pages().take() : nullptr;
    if (!p) {
      p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
    }
    try {
      pages_.push_back(Page{static_cast<std::byte*>(p), size, 0});
    } catch (...) {
      release(p, size);
      throw;
    }
  }
  Page& page = pages_.back();
  std::byte* at = page.base + page.used;
  page.used += n;
  return at;
}

void QueuedLot::push(std::uint64_t seq, std::string_view doc_id, const OutboxBatch& batch,
                     SharedFailureHandler on_failure) {
  static_assert(alignof(Header) <= align);
  const std::size_t text = doc_id.size() + batch.batch_id.size() + batch.bytes.size();
  std::byte* record = room(rounded(sizeof(Header) + text, align));
  auto* header = ::new (record) Header{std::move(on_failure), seq, static_cast<std::uint32_t>(doc_id.size()),
                                       static_cast<std::uint32_t>(batch.batch_id.size()),
                                       static_cast<std::uint32_t>(batch.bytes.size())};
  std::byte* at = record + sizeof(Header);
  std::memcpy(at, doc_id.data(), header->doc);
  at += header->doc;
  std::memcpy(at, batch.batch_id.data(), header->id);
  at += header->id;
  if (header->bytes) std::memcpy(at, batch.bytes.data(), header->bytes);
  ++count_;
  last_seq_ = seq;
}

QueuedBatch QueuedLot::view(const std::byte* record, std::size_t& length) noexcept {
  const auto* header = std::launder(reinterpret_cast<const Header*>(record));
  const auto* text = reinterpret_cast<const char*>(record + sizeof(Header));
  length = rounded(sizeof(Header) + header->doc + header->id + header->bytes, align);
  return QueuedBatch{header->seq,
                     {text, header->doc},
                     {text + header->doc, header->id},
                     {reinterpret_cast<const std::uint8_t*>(text + header->doc + header->id), header->bytes},
                     &header->on_failure};
}

void QueuedLot::release(void* page, std::size_t size) noexcept {
  bool kept = false;
  try {
    kept = size == page_bytes && kept_pages().keep(page);
  } catch (...) {
  }
  if (!kept) ::munmap(page, size);
}

void QueuedLot::clear() noexcept {
  for (Page& page : pages_) {
    for (std::size_t at = 0; at < page.used;) {
      std::size_t length = 0;
      (void)view(page.base + at, length);
      std::destroy_at(std::launder(reinterpret_cast<Header*>(page.base + at)));
      at += length;
    }
    release(page.base, page.size);
  }
  pages_.clear();
  count_ = 0;
  last_seq_ = 0;
}

}  // namespace tessarin::sync
