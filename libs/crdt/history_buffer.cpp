/*
 * Stores an append-only byte run as frozen blocks covering offsets below base_, followed by a
 * plain tail. Freezing packs a front piece of the tail into a block and advances base_, so a byte
 * keeps its offset when it moves from tail to block. Reads compare the offset with base_: the tail
 * is read directly, while a block is found by binary search and, if compressed, unpacked into the
 * single cache. That cache is filled by const reads too, so even readers need exclusive use.
 */
#include "crdt/history_buffer.hpp"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tessarin::crdt {

void HistoryBuffer::grow(std::size_t more) {
  // With 1000 bytes held and 10 more wanted this reserves 1506 (1000 + 250 + 256); a request for
  // 4000 gets 5000.
  tail_.reserve(std::max(tail_.size() + more, tail_.size() + tail_.size() / 4 + 256));
}

// `n` must be at least base_, as the subtraction is unsigned and frozen blocks are not cut.
void HistoryBuffer::truncate(std::size_t n) { tail_.resize(n - base_); }

// Needs an offset below base_. With blocks beginning at 0, 100 and 250, offset 100 finds the block
// at 250 and steps back to the one at 100.
std::size_t HistoryBuffer::block_of(std::size_t offset) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                             [](std::size_t o, const Block& b) { return o < b.begin; });
  return static_cast<std::size_t>(it - blocks_.begin()) - 1;
}

const std::uint8_t* HistoryBuffer::cached(std::size_t block) const {
  const Block& b = blocks_[block];
  // Equal sizes mark a block stored raw; it is read in place and leaves the cached block alone.
  if (b.packed == b.raw) return reinterpret_cast<const std::uint8_t*>(b.data.get());
  // Blocks are only ever added at the end, so a cached index keeps naming the same block.
  if (cached_block_ != block) {
    cache_.resize(b.raw);
    int n = LZ4_decompress_safe(b.data.get(), reinterpret_cast<char*>(cache_.data()), static_cast<int>(b.packed),
                                static_cast<int>(b.raw));
    // The block was compressed here from memory nothing else writes.
    if (n != static_cast<int>(b.raw)) throw std::logic_error("frozen history block does not decompress");
    cached_block_ = block;
  }
  return cache_.data();
}

const std::uint8_t* HistoryBuffer::at(std::size_t offset) const {
  if (offset >= base_) return tail_.data() + (offset - base_);
  std::size_t block = block_of(offset);
  return cached(block) + (offset - blocks_[block].begin);
}

std::string_view HistoryBuffer::view(std::size_t offset, std::size_t n, std::string& scratch) const {
  if (offset >= base_) return {reinterpret_cast<const char*>(tail_.data() + (offset - base_)), n};
  std::size_t block = block_of(offset);
  if (offset + n <= blocks_[block].begin + blocks_[block].raw)
    return {reinterpret_cast<const char*>(cached(block) + (offset - blocks_[block].begin)), n};
  scratch.clear();
  copy_to(offset, n, scratch);
  return scratch;
}

void HistoryBuffer::copy_to(std::size_t offset, std::size_t n, std::string& out) const {
  while (n > 0 && offset < base_) {
    std::size_t block = block_of(offset);
    const Block& b = blocks_[block];
    // With a block ending at 100, 30 bytes from offset 90 come as 10 from it and 20 from what
    // follows.
    std::size_t in = std::min(n, b.begin + b.raw - offset);
    out.append(reinterpret_cast<const char*>(cached(block) + (offset - b.begin)), in);
    offset += in;
    n -= in;
  }
  if (n > 0) out.append(reinterpret_cast<const char*>(tail_.data() + (offset - base_)), n);
}

HistoryBuffer::Block HistoryBuffer::pack(const std::uint8_t* raw, std::size_t n) {
  Block b;
  b.raw = static_cast<std::uint32_t>(n);
  int bound = LZ4_compressBound(static_cast<int>(n));
  // Blocks of the usual size compress into one scratch buffer per thread,
  // so a freeze leaves no block-sized hole in the heap behind it.
  thread_local std::vector<char> scratch;
  std::vector<char> large;
  std::vector<char>& packed = static_cast<std::size_t>(bound) <= 2 * block_bytes ? scratch : large;
  if (packed.size() < static_cast<std::size_t>(bound)) packed.resize(static_cast<std::size_t>(bound));
  int k = LZ4_compress_default(reinterpret_cast<const char*>(raw), packed.data(), static_cast<int>(n), bound);
  // Must be strictly smaller, since packed == raw tells readers the bytes are not compressed.
  if (k > 0 && static_cast<std::size_t>(k) < n) {
    b.packed = static_cast<std::uint32_t>(k);
    b.data = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(k));
    std::memcpy(b.data.get(), packed.data(), static_cast<std::size_t>(k));
  } else {
    // Incompressible: kept as it is.
    b.packed = b.raw;
    b.data = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(b.data.get(), raw, n);
  }
  return b;
}

// Advances base_ but leaves the bytes in the tail, so freeze has to erase them before anyone
// reads.
void HistoryBuffer::add_block(const std::uint8_t* raw, std::size_t n) {
  Block b = pack(raw, n);
  b.begin = base_;
  blocks_.push_back(std::move(b));
  base_ += n;
}

void HistoryBuffer::adopt(std::vector<Block> blocks, std::string_view rest) {
  // New blocks start at base_, which is the buffer's end only while the tail is empty.
  if (!tail_.empty()) throw std::logic_error("packed blocks adopted behind plain history bytes");
  blocks_.reserve(blocks_.size() + blocks.size());
  for (Block& b : blocks) {
    b.begin = base_;
    base_ += b.raw;
    blocks_.push_back(std::move(b));
  }
  append(rest);
}

void HistoryBuffer::freeze(std::span<const std::size_t> cuts) {
  const std::size_t from = base_;
  // The tail stays put during the loop, hence offsets relative to `from`. From 100, cuts 150 and
  // 220 pack tail bytes 0 to 50 and 50 to 120, then 120 are erased at once. A repeated cut adds no
  // block.
  for (std::size_t upto : cuts)
    if (upto > base_) add_block(tail_.data() + (base_ - from), upto - base_);
  if (base_ > from) tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(base_ - from));
}

void HistoryBuffer::shrink() { tail_.shrink_to_fit(); }

std::size_t HistoryBuffer::memory() const noexcept {
  // Heap blocks carry a header of about 16 bytes.
  constexpr std::size_t block_size = 16;
  std::size_t n = blocks_.capacity() * sizeof(Block) + tail_.capacity() + cache_.capacity() + 2 * block_size;
  for (const Block& b : blocks_) n += b.packed + block_size;
  return n;
}

}  // namespace tessarin::crdt
