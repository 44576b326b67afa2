// The line reader of a child's output pipe: never fails on bytes that are
// not UTF-8 (they become U+FFFD), and never loses a half-read line when a
// read is abandoned (the bytes stay in the reader for the next call).
//
// One task owns and reads a LossyLines (movable, not copyable, not shared).
// Reads run on the calling coroutine's executor.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::harness {

class LossyLines {
public:
  // Wraps the pipe in an 8 KiB read buffer.
  explicit LossyLines(fs::UniqueFd pipe);
  LossyLines(LossyLines&&) noexcept;
  LossyLines& operator=(LossyLines&&) noexcept;
  LossyLines(const LossyLines&) = delete;
  LossyLines& operator=(const LossyLines&) = delete;
  ~LossyLines();

  // The next line without its "\n" (or "\r\n"); absent at the end of the
  // stream. A last line without "\n" comes before the end. A cancelled read
  // throws operation_aborted and keeps what it had read.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_line();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarin::harness
