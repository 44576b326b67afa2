// Large buffers backed by huge pages. A buffer of tens of megabytes (a design
// asset, its Base64 text, the frame that carries it) is fresh memory each
// time, and filling it took a page fault for every 4 KiB: more time than
// the copy itself. Advised before its first touch, the buffer's whole
// 2 MiB pages fault in one at a time instead.
#pragma once

#include <cstddef>

namespace tessarin::bytes {

// Below this a buffer is left alone: it is likely reused heap memory.
inline constexpr std::size_t huge_page_buffer_min = 8u * 1024 * 1024;

// Asks the kernel (transparent huge pages, where it allows them) to back the
// whole 2 MiB pages inside [data, data + size) with huge pages; nothing for
// a buffer below huge_page_buffer_min. Only advice: the memory works the
// same whether or not it is taken.
void prefer_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace tessarin::bytes
