// An allocator for the buffers a document grows for its whole life (its
// history's op bytes and text). Past kMappedBytes each block is a mapping
// of its own, returned to the system when the buffer grows or goes, so the
// old blocks a long history leaves behind never fragment the heap (the
// malloc heap keeps them, and after one large free it stops mapping blocks
// of that size). Smaller blocks come from the heap. Stateless; any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace tessarin::crdt {

inline constexpr std::size_t kMappedBytes = std::size_t{64} << 10;

template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  static std::size_t mapped_size(std::size_t bytes) noexcept {
    constexpr std::size_t page = 4096;
    return (bytes + page - 1) / page * page;
  }

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, mapped_size(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) ::operator delete(p);
    else ::munmap(p, mapped_size(bytes));
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }
};

using MappedBytes = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;
using MappedText = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

}  // namespace tessarin::crdt
