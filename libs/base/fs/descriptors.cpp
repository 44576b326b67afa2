#include "base/fs/descriptors.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tessarin::fs {

namespace {

bool close_range_of(unsigned from, unsigned to) noexcept {
  if (from > to) return true;
  return ::syscall(SYS_close_range, from, to, 0) == 0;
}

}  // namespace

Result<void> set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return std::unexpected(Error::last_os());
  if ((flags & FD_CLOEXEC) != 0) return {};
  if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return std::unexpected(Error::last_os());
  return {};
}

bool close_descriptors_from_3(int keep) noexcept {
  if (keep < 3) return close_range_of(3, UINT_MAX);
  const auto k = static_cast<unsigned>(keep);
  return close_range_of(3, k - 1) && close_range_of(k + 1, UINT_MAX);
}

bool own_descriptor_table(int keep) noexcept {
  if (keep < 3) return false;
  const auto k = static_cast<unsigned>(keep);
  // The copy is made without what lies above `keep`; what lies below it is
  // then closed in the copy alone, the process's table keeping it open.
  if (::syscall(SYS_close_range, k + 1, UINT_MAX, CLOSE_RANGE_UNSHARE) != 0) return false;
  return close_range_of(3, k - 1);
}

}  // namespace tessarin::fs
