/*
 * Writes each line to the descriptor while holding the mutex and returns the write's result.
 */
#include "base/log/line_writer.hpp"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

#include "base/fs/write_all.hpp"

namespace tessarin::log {

Result<void> FdWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  return fs::write_all(fd_, line);
}

}  // namespace tessarin::log
