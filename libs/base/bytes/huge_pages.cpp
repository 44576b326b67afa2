/*
 * Narrows a large buffer to its whole 2 MiB pages and advises the kernel on those.
 */
#include "base/bytes/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tessarin::bytes {

void prefer_huge_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  if (size < huge_page_buffer_min) return;
  constexpr std::uintptr_t huge = 2u * 1024 * 1024;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up, end down: 8 MiB at address 3 MiB advises 4 to 10 MiB.
  const std::uintptr_t begin = (at + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (at + size) & ~(huge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace tessarin::bytes
