// Writing every byte of a buffer to a descriptor that is already open.
//
// Blocking calls that keep no state; safe from any thread. They never open,
// seek, flush or close the descriptor.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::fs {

// Writes all of `bytes` at the descriptor's position, retrying interrupted
// writes. A failed write gives `Error::os` with the system's code; a write
// that takes nothing gives EIO. Adds every written count to `written` when
// given, so a failure half-way still counts what reached the file.
Result<void> write_all(int fd, std::string_view bytes, std::uint64_t* written = nullptr);

// The same at `offset`, with pwrite: the descriptor's position stays.
Result<void> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

}  // namespace tessarin::fs
