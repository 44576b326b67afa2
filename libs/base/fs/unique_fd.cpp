#include "base/fs/unique_fd.hpp"

#include <unistd.h>

namespace tessarin::fs {

void UniqueFd::reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace tessarin::fs
