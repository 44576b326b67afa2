/*
 * Reads and writes one descriptor by one of two routes, chosen once in the constructor. If
 * `reactor_` is set, the asynchronous stream does the work; if it is null, each call goes to the
 * blocking pool with the original descriptor.
 */
#include "mcp/bridge/stdio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "base/fs/write_all.hpp"
#include "base/runtime/blocking.hpp"

namespace tessarin::mcp::bridge {

namespace asio = boost::asio;

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

std::optional<std::string> blocking_read(int fd) {
  std::string chunk(read_chunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal can interrupt the read before data arrives; that is not the end of input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    chunk.resize(static_cast<std::size_t>(n));
    return chunk;
  }
}

}  // namespace

struct StdioEnd::Reactor {
  asio::posix::stream_descriptor stream;
  std::string buffer = std::string(read_chunk, '\0');  // reused by every read
};

// Each early return leaves `reactor_` null, which selects the blocking pool, so setup never fails
// outright.
StdioEnd::StdioEnd(const rt::Executor& executor, int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
  // The stream closes what it owns, so it gets a duplicate and the caller's descriptor survives.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  boost::system::error_code ec;
  asio::posix::stream_descriptor stream(executor);
  stream.assign(copy, ec);
  // After a failed assign the stream does not own the copy, so it is closed by hand.
  if (ec) {
    ::close(copy);
    return;
  }
  reactor_ = std::make_unique<Reactor>(Reactor{std::move(stream)});
}

StdioEnd::~StdioEnd() = default;

rt::Awaitable<std::optional<std::string>> StdioEnd::read_some() {
  if (!reactor_) {
    auto got = co_await rt::run_blocking([fd = fd_] { return blocking_read(fd); });
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }
  auto& buffer = reactor_->buffer;
  auto [ec, n] = co_await reactor_->stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) co_return std::nullopt;
  co_return buffer.substr(0, n);
}

// `bytes` is a view on both routes; the caller must keep its storage alive until the await
// finishes.
rt::Awaitable<bool> StdioEnd::write_all(std::string_view bytes) {
  if (!reactor_) {
    auto written = co_await rt::run_blocking([fd = fd_, bytes] { return fs::write_all(fd, bytes).has_value(); });
    co_return written && *written;
  }
  auto [ec, n] = co_await asio::async_write(reactor_->stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace tessarin::mcp::bridge
