#include "crdt/codec/text_packing.hpp"

#include <atomic>
#include <thread>

namespace tessarin::crdt::codec {

namespace {

// Blocks handed to one job: enough to make a post worth it.
constexpr std::size_t blocks_per_job = 8;

enum : std::uint8_t { unclaimed, packing, packed, dropped };

}  // namespace

struct TextPacking::Shared {
  Shared(const char* text, std::size_t bytes)
      : text(reinterpret_cast<const std::uint8_t*>(text)),
        bytes(bytes),
        blocks(HistoryBuffer::settled_blocks(bytes)),
        states(std::make_unique<std::atomic<std::uint8_t>[]>(blocks.size())) {}

  // Packs block `i` unless someone claimed it.
  void pack(std::size_t i) {
    std::uint8_t expected = unclaimed;
    if (!states[i].compare_exchange_strong(expected, packing, std::memory_order_acq_rel)) return;
    blocks[i] = HistoryBuffer::pack(text + i * HistoryBuffer::block_bytes, HistoryBuffer::block_bytes);
    states[i].store(packed, std::memory_order_release);
  }
  // Waits out a job packing block `i` right now.
  void settle(std::size_t i) const {
    while (states[i].load(std::memory_order_acquire) == packing) std::this_thread::yield();
  }

  const std::uint8_t* text;
  std::size_t bytes;
  std::vector<HistoryBuffer::Block> blocks;
  std::unique_ptr<std::atomic<std::uint8_t>[]> states;
};

TextPacking::TextPacking(const char* text, std::size_t bytes) : shared_(std::make_shared<Shared>(text, bytes)) {}

TextPacking::~TextPacking() { stop(); }

TextPacking& TextPacking::operator=(TextPacking&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    handed_ = other.handed_;
  }
  return *this;
}

const char* TextPacking::text() const noexcept {
  return shared_ ? reinterpret_cast<const char*>(shared_->text) : nullptr;
}

std::size_t TextPacking::bytes() const noexcept { return shared_ ? shared_->bytes : 0; }

void TextPacking::grew(std::size_t have, const Offload& offload) {
  if (!offload || !shared_) return;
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
  for (std::size_t i = 0; i < shared_->blocks.size(); ++i) {
    shared_->pack(i);
    shared_->settle(i);
  }
  auto blocks = std::move(shared_->blocks);
  shared_.reset();
  return blocks;
}

void TextPacking::stop() {
  if (!shared_) return;
  for (std::size_t i = 0; i < shared_->blocks.size(); ++i) {
    std::uint8_t expected = unclaimed;
    if (!shared_->states[i].compare_exchange_strong(expected, dropped, std::memory_order_acq_rel)) shared_->settle(i);
  }
  shared_.reset();
}

}  // namespace tessarin::crdt::codec
