// An allocator for the buffers a document grows for its whole life (its
// history's op bytes and text). Past mapped_bytes each block is a mapping
// of its own, returned to the system when the buffer grows or goes, so the
// old blocks a long history leaves behind never fragment the heap (the
// malloc heap keeps them, and after one large free it stops mapping blocks
// of that size). Smaller blocks come from the heap. Stateless; any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessarin::crdt {

inline constexpr std::size_t mapped_bytes = std::size_t{64} << 10;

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
    if (bytes < mapped_bytes) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, mapped_size(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    std::size_t bytes = n * sizeof(T);
    if (bytes < mapped_bytes) ::operator delete(p);
    else ::munmap(p, mapped_size(bytes));
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }
};

// The same for a buffer that is grown to be written into (an encoder's
// output): growing it leaves the new bytes as they are instead of clearing
// them, so room reserved and never written is never touched.
template <class T>
struct MappedBufferAllocator : MappedAllocator<T> {
  template <class U>
  struct rebind {
    using other = MappedBufferAllocator<U>;
  };

  MappedBufferAllocator() = default;
  template <class U>
  MappedBufferAllocator(const MappedBufferAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }

  friend bool operator==(const MappedBufferAllocator&, const MappedBufferAllocator&) noexcept { return true; }
};

using MappedBytes = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;
using MappedText = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

}  // namespace tessarin::crdt
