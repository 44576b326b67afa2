/*
 * Loops over write or pwrite until the buffer is empty, since one call may take only part of it.
 */
#include "base/fs/write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace tessarin::fs {

Result<void> write_all(int fd, std::string_view bytes, std::uint64_t* written) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // A call that takes nothing sets no errno, and repeating it might never end.
    if (n == 0) return fail(Error::os(EIO));
    if (written) *written += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail(Error::os(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // Moves with the bytes taken: if 4 of 10 went to offset 100, the next call writes 6 at 104.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace tessarin::fs
