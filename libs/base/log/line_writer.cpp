#include "base/log/line_writer.hpp"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

namespace tessarin::log {

Result<void> write_all(int fd, std::string_view bytes, std::uint64_t* written) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail("failed to write whole buffer");
    if (written) *written += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> FdWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  return write_all(fd_, line);
}

}  // namespace tessarin::log
