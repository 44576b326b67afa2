#include "crdt/codec/text_packing.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tessarin::crdt::codec {

namespace {

// Blocks handed to one job: enough to make a post worth it.
constexpr std::size_t blocks_per_job = 8;
// The text's storage is faulted in ahead of its bytes in pieces this large.
constexpr std::size_t prefault_bytes = std::size_t{256} << 10;

enum : std::uint8_t { unclaimed, working, finished, dropped };

// Who does each piece of work: the first to claim it.
class Claims {
public:
  explicit Claims(std::size_t n) : n_(n), states_(std::make_unique<std::atomic<std::uint8_t>[]>(n)) {}
  std::size_t size() const noexcept { return n_; }
  bool claim(std::size_t i) {
    std::uint8_t expected = unclaimed;
    return states_[i].compare_exchange_strong(expected, working, std::memory_order_acq_rel);
  }
  void finish(std::size_t i) { states_[i].store(finished, std::memory_order_release); }
  // Waits out a job doing piece `i` right now.
  void settle(std::size_t i) const {
    while (states_[i].load(std::memory_order_acquire) == working) std::this_thread::yield();
  }
  // Nobody starts a piece after this returns, and none is under way.
  void drop_all() {
    for (std::size_t i = 0; i < n_; ++i) {
      std::uint8_t expected = unclaimed;
      if (!states_[i].compare_exchange_strong(expected, dropped, std::memory_order_acq_rel)) settle(i);
    }
  }

private:
  std::size_t n_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
};

}  // namespace

struct TextPacking::Shared {
  Shared(const char* text, std::size_t bytes)
      : text(reinterpret_cast<const std::uint8_t*>(text)),
        bytes(bytes),
        blocks(HistoryBuffer::settled_blocks(bytes)),
        packing(blocks.size()),
        prefaulting((bytes + prefault_bytes - 1) / prefault_bytes) {}

  void pack(std::size_t i) {
    if (!packing.claim(i)) return;
    blocks[i] = HistoryBuffer::pack(text + i * HistoryBuffer::block_bytes, HistoryBuffer::block_bytes);
    packing.finish(i);
  }
  // Fresh memory costs a page fault per page at its first write: the
  // storage's pages are mapped here, beside the thread that copies the
  // bytes in, which then finds them ready. Contents are left as they are
  // (it only maps what is not yet there), so it may run beside that copy.
  void prefault(std::size_t i) {
    if (!prefaulting.claim(i)) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(text) + i * prefault_bytes + page - 1) / page * page;
    const auto to = std::min(reinterpret_cast<std::uintptr_t>(text) + bytes,
                             reinterpret_cast<std::uintptr_t>(text) + (i + 1) * prefault_bytes) /
                    page * page;
    // Where the kernel cannot, the copy faults them in itself.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    prefaulting.finish(i);
  }

  const std::uint8_t* text;
  std::size_t bytes;
  std::vector<HistoryBuffer::Block> blocks;
  Claims packing;
  Claims prefaulting;
};

TextPacking::TextPacking(const char* text, std::size_t bytes) : shared_(std::make_shared<Shared>(text, bytes)) {}

TextPacking::~TextPacking() { stop(); }

TextPacking& TextPacking::operator=(TextPacking&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    handed_ = other.handed_;
    prefaulted_ = other.prefaulted_;
  }
  return *this;
}

const char* TextPacking::text() const noexcept {
  return shared_ ? reinterpret_cast<const char*>(shared_->text) : nullptr;
}

std::size_t TextPacking::bytes() const noexcept { return shared_ ? shared_->bytes : 0; }

void TextPacking::grew(std::size_t have, const Offload& offload) {
  if (!offload || !shared_) return;
  if (!prefaulted_) {
    prefaulted_ = true;
    for (std::size_t i = have / prefault_bytes + 1; i < shared_->prefaulting.size(); ++i)
      offload([shared = shared_, i] { shared->prefault(i); });
  }
  const std::size_t n = shared_->blocks.size();
  const std::size_t ready = std::min(n, have / HistoryBuffer::block_bytes);
  while (ready > handed_ && (ready - handed_ >= blocks_per_job || ready == n)) {
    const std::size_t from = handed_;
    const std::size_t to = std::min(ready, from + blocks_per_job);
    offload([shared = shared_, from, to] {
      for (std::size_t i = from; i < to; ++i) shared->pack(i);
    });
    handed_ = to;
  }
}

std::vector<HistoryBuffer::Block> TextPacking::collect() {
  if (!shared_) return {};
  shared_->prefaulting.drop_all();
  for (std::size_t i = 0; i < shared_->blocks.size(); ++i) {
    shared_->pack(i);
    shared_->packing.settle(i);
  }
  auto blocks = std::move(shared_->blocks);
  shared_.reset();
  return blocks;
}

void TextPacking::stop() {
  if (!shared_) return;
  shared_->prefaulting.drop_all();
  shared_->packing.drop_all();
  shared_.reset();
}

}  // namespace tessarin::crdt::codec
