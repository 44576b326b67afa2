// Where formatted log lines go: a writer takes one whole line at a time.
//
// Implementations are safe for concurrent use: each line is written under the
// writer's own lock, so lines from different threads never interleave.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::log {

class LineWriter {
public:
  LineWriter() = default;
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  virtual ~LineWriter() = default;

  virtual Result<void> write_line(std::string_view line) = 0;
};

// Writes lines to a file descriptor it does not own (standard output or
// standard error).
class FdWriter final : public LineWriter {
public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> write_line(std::string_view line) override;

private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace tessarin::log
