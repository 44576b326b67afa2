#include "engine/previews/preview_stream.hpp"

#include <boost/asio/write.hpp>

#include "engine/previews/socket.hpp"

namespace tessarin::engine::previews {

namespace asio = boost::asio;

rt::Awaitable<void> SendWindow::take(std::uint32_t n) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (available_ >= n) {
        available_ -= n;
        co_return;
      }
    }
    co_await grown_.notified();
  }
}

Result<void> SendWindow::credit(const MuxFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    auto increment = check_credit(frame, available_);
    if (!increment) return std::unexpected(increment.error());
    available_ += *increment;
  }
  grown_.notify_one();
  return {};
}

std::uint32_t SendWindow::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

PreviewStream::PreviewStream(PreviewStream&& other) noexcept
    : end_(std::move(other.end_)),
      token_(other.token_),
      live_(std::exchange(other.live_, false)),
      saw_end_(other.saw_end_),
      shut_down_(other.shut_down_) {}

PreviewStream& PreviewStream::operator=(PreviewStream&& other) noexcept {
  if (this != &other) {
    drop();
    end_ = std::move(other.end_);
    token_ = other.token_;
    live_ = std::exchange(other.live_, false);
    saw_end_ = other.saw_end_;
    shut_down_ = other.shut_down_;
  }
  return *this;
}

PreviewStream::~PreviewStream() { drop(); }

void PreviewStream::drop() noexcept {
  if (!live_) return;
  live_ = false;
  if (!(saw_end_ && shut_down_)) token_.cancel();
  boost::system::error_code ignored;
  end_.close(ignored);
}

rt::Awaitable<Result<std::size_t>> PreviewStream::read_some(std::span<std::uint8_t> into) {
  auto [ec, got] = co_await end_.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
  throw_if_aborted(ec);
  if (ec == asio::error::eof) {
    if (!into.empty()) saw_end_ = true;
    co_return std::size_t{0};
  }
  if (ec) co_return std::unexpected(Error(ec.message(), ec));
  co_return got;
}

rt::Awaitable<Result<void>> PreviewStream::write(std::span<const std::uint8_t> bytes) {
  auto [ec, put] = co_await asio::async_write(end_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(Error(ec.message(), ec));
  co_return Result<void>{};
}

void PreviewStream::shutdown() {
  boost::system::error_code ignored;
  end_.shutdown(asio::socket_base::shutdown_send, ignored);
  shut_down_ = true;
}

}  // namespace tessarin::engine::previews
