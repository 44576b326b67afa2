// A growing array of the small records a document keeps for its whole life
// (map entries, sequence states): they live in 64 KiB blocks, each a mapping
// of its own, and never move. Kept off the malloc heap so that the many
// short-lived allocations around every commit cannot pin heap pages between
// them; a block's untouched pages take no memory. Owned by its document; one
// task at a time.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tessarin::crdt {

template <class T>
class BlockArray {
public:
  static constexpr std::size_t block_bytes = std::size_t{64} << 10;
  static constexpr std::size_t per_block = block_bytes / sizeof(T);
  static_assert(per_block > 0);

  BlockArray() = default;
  BlockArray(const BlockArray&) = delete;
  BlockArray& operator=(const BlockArray&) = delete;
  ~BlockArray() { clear(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return blocks_[i / per_block][i % per_block]; }
  const T& operator[](std::size_t i) const noexcept { return blocks_[i / per_block][i % per_block]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == blocks_.size() * per_block) add_block();
    T* at = &blocks_[size_ / per_block][size_ % per_block];
    std::construct_at(at, std::forward<Args>(args)...);
    ++size_;
    return *at;
  }

  void clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(&(*this)[i]);
    for (T* block : blocks_) ::munmap(block, block_bytes);
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
  }

  // Bytes the blocks hold once touched, up to the last record.
  std::size_t memory() const noexcept {
    constexpr std::size_t page = 4096;
    std::size_t full = size_ / per_block;
    std::size_t last = (size_ % per_block) * sizeof(T);
    return full * block_bytes + (last + page - 1) / page * page + blocks_.capacity() * sizeof(T*);
  }

private:
  void add_block() {
    void* p = ::mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    try {
      blocks_.push_back(static_cast<T*>(p));
    } catch (...) {
      ::munmap(p, block_bytes);
      throw;
    }
  }

  std::vector<T*> blocks_;
  std::size_t size_ = 0;
};

}  // namespace tessarin::crdt
