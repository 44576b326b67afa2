// The bytes one peer's history appends for a document's whole life (its
// stored ops, or the text its inserts brought), addressed by offset from
// the start. A prefix that no edit will change again can be frozen: it is
// then kept LZ4-compressed in blocks and read back through a one-block
// cache, so a long chat holds its old history at a fraction of its size.
// The tail after it is plain bytes.
//
// Owned by its history; one task at a time, reads included (they fill the
// cache). A pointer or view a read returns stays valid until the next read
// of another frozen block, or the next change of the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/mapped_allocator.hpp"

namespace tessarin::crdt {

class HistoryBuffer {
public:
  // The size of frozen blocks the history aims at.
  static constexpr std::size_t block_bytes = std::size_t{16} << 10;
  // A history freezes blocks once its plain tail holds a block and a
  // quarter: the newest bytes stay plain, as a streamed reply reads and
  // extends them.
  static constexpr std::size_t settle_bytes = block_bytes + block_bytes / 4;
  // How many whole blocks that freezing cuts from a plain tail of `plain`
  // bytes.
  static constexpr std::size_t settled_blocks(std::size_t plain) noexcept {
    return plain < settle_bytes ? 0 : (plain - settle_bytes) / block_bytes + 1;
  }

  // One frozen block.
  struct Block {
    std::size_t begin = 0;
    std::uint32_t raw = 0;
    std::uint32_t packed = 0;
    std::unique_ptr<char[]> data;  // LZ4 block, or the raw bytes when packed == raw
  };
  // `n` bytes as a frozen block (at offset 0). Any thread: a long text is
  // packed while the rest of its blob downloads.
  static Block pack(const std::uint8_t* raw, std::size_t n);

  std::size_t size() const noexcept { return base_ + tail_.size(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t frozen() const noexcept { return base_; }
  // Bytes appended since the frozen prefix.
  std::size_t tail_size() const noexcept { return tail_.size(); }

  // Room for `more` bytes, grown by a quarter so a long history wastes
  // little. Inline, like the appends: every stored op makes several.
  void reserve_more(std::size_t more) {
    if (more > tail_.capacity() - tail_.size()) grow(more);
  }
  void push_back(std::uint8_t byte) { tail_.push_back(byte); }
  void append(const void* bytes, std::size_t n) {
    reserve_more(n);
    std::size_t at = tail_.size();
    tail_.resize(at + n);  // not cleared first (the allocator's construct)
    if (n > 0) std::memcpy(tail_.data() + at, bytes, n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Drops what follows `n`, which lies in the tail.
  void truncate(std::size_t n);
  // The writable tail from `offset` (at least frozen()).
  std::uint8_t* tail_at(std::size_t offset) { return tail_.data() + (offset - base_); }

  // The bytes from `offset` to the end of the block holding it (or of the
  // buffer).
  const std::uint8_t* at(std::size_t offset) const;
  // `n` bytes from `offset`: a view into the buffer when they lie in one
  // block, or copied into `scratch` when they cross one.
  std::string_view view(std::size_t offset, std::size_t n, std::string& scratch) const;
  // Appends `n` bytes from `offset` to `out`.
  void copy_to(std::size_t offset, std::size_t n, std::string& out) const;

  // Freezes [frozen(), upto) as one block; a reader never crosses a
  // block inside one record, so the caller freezes whole records.
  void freeze(std::size_t upto) { freeze(std::span(&upto, 1)); }
  // The same for each of `cuts` in turn (ascending), one block each; the
  // plain tail moves once for all of them.
  void freeze(std::span<const std::size_t> cuts);
  // Appends blocks packed ahead (pack, in order, from the bytes that follow
  // this buffer's end) and then `rest` as plain bytes: what appending all
  // of it and freezing those blocks would leave, without the copy and the
  // compression. Only while the plain tail is empty.
  void adopt(std::vector<Block> blocks, std::string_view rest);
  // Gives back the tail's spare room.
  void shrink();

  // Heap bytes held.
  std::size_t memory() const noexcept;

private:
  void grow(std::size_t more);
  void add_block(const std::uint8_t* raw, std::size_t n);
  // The frozen block holding `offset`, decompressed into the cache.
  const std::uint8_t* cached(std::size_t block) const;
  std::size_t block_of(std::size_t offset) const;

  std::vector<Block> blocks_;
  std::size_t base_ = 0;
  // Grown without clearing: appends copy their bytes in at once.
  std::vector<std::uint8_t, MappedBufferAllocator<std::uint8_t>> tail_;
  mutable std::size_t cached_block_ = SIZE_MAX;
  mutable std::vector<std::uint8_t> cache_;
};

}  // namespace tessarin::crdt
