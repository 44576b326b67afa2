/*
 * Reads a pipe asynchronously and hands out one line per call as valid UTF-8. Bytes move from
 * `buffer` into `line`, and `take_line` strips the ending and repairs the text. Repair waits for
 * the whole line, so a character split across two reads stays intact.
 */
#include "harness/lines/lossy_lines.hpp"

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/text/utf8.hpp"

namespace tessarin::harness {

namespace asio = boost::asio;

struct LossyLines::Impl {
  fs::UniqueFd pipe;
  std::optional<asio::posix::stream_descriptor> stream;
  std::array<char, 8192> buffer{};
  std::size_t pos = 0;
  std::size_t end = 0;
  // The line being read; it outlives any single read so an abandoned read
  // loses nothing.
  std::string line;

  std::string take_line() {
    std::string bytes = std::move(line);
    // A moved-from string has no guaranteed content, and the next line is appended to this one.
    line.clear();
    if (!bytes.empty() && bytes.back() == '\n') {
      // A "\r" goes only when a "\n" followed it; an unterminated last line keeps its own.
      bytes.pop_back();
      if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    }
    // Most lines are valid: checking is cheaper than the repaired copy.
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::decode_lossy(bytes);
  }
};

// The special members are defined here because `unique_ptr` needs the complete `Impl` to destroy
// it. A moved-from reader must not be read.
LossyLines::LossyLines(fs::UniqueFd pipe) : impl_(std::make_unique<Impl>()) { impl_->pipe = std::move(pipe); }
LossyLines::LossyLines(LossyLines&&) noexcept = default;
LossyLines& LossyLines::operator=(LossyLines&&) noexcept = default;
LossyLines::~LossyLines() = default;

asio::awaitable<Result<std::optional<std::string>>> LossyLines::next_line() {
  auto& s = *impl_;
  if (!s.stream) {
    if (!s.pipe) co_return std::optional<std::string>{};
    // Made on the first call, when the coroutine's executor is known; the stream then owns the
    // descriptor.
    s.stream.emplace(co_await asio::this_coro::executor, s.pipe.release());
  }
  for (;;) {
    // Buffered bytes come first. After reading "ab\r\ncd", the first call returns "ab" with `pos`
    // at 4, the second returns "cd" at the end of the stream, and the third returns nothing.
    if (s.pos < s.end) {
      const char* start = s.buffer.data() + s.pos;
      std::size_t avail = s.end - s.pos;
      const void* nl = std::memchr(start, '\n', avail);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      s.line.append(start, take);
      s.pos += take;
      if (nl) co_return s.take_line();
      continue;
    }
    s.pos = s.end = 0;
    auto [ec, n] =
        co_await s.stream->async_read_some(asio::buffer(s.buffer), asio::as_tuple(asio::use_awaitable));
    s.end = n;
    // Bytes that arrived are used before `ec` is looked at.
    if (n > 0) continue;
    if (ec == asio::error::eof || !ec) {
      if (s.line.empty()) co_return std::optional<std::string>{};
      co_return s.take_line();
    }
    // Cancellation leaves as an exception, so callers do not mistake it for a failed read.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return fail(Error("cannot read the child's output", ec));
  }
}

}  // namespace tessarin::harness
