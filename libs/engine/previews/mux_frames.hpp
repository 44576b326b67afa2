// The preview multiplexer's wire form: one frame is a kind byte, a
// big-endian stream id and up to 8192 payload bytes; the carrier delimits
// frames. On a byte stream each frame is preceded by its big-endian u32
// length (the pipe record). The checks a receiver makes before it acts on
// a frame live here too, so that reader and tests share one source.
//
// Pure functions over bytes, plus PipeTransport (one frame at a time in
// each direction, each direction behind its own lock).
#pragma once

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/mutex.hpp"
#include "engine/previews/socket.hpp"

namespace tessarin::engine::previews {

inline constexpr std::size_t max_frame_payload = 8192;
inline constexpr std::size_t frame_header_len = 5;
inline constexpr std::size_t max_frame_len = frame_header_len + max_frame_payload;
inline constexpr std::uint32_t stream_window = 65536;
inline constexpr std::size_t max_service_id_len = 128;

enum class FrameKind : std::uint8_t {
  Open = 1,
  Data = 2,
  End = 3,
  Reset = 4,
  OpenUpgrade = 5,
  DataUpgrade = 6,
  EndUpgrade = 7,
  Credit = 8,
  Accept = 9,
};

struct MuxFrame {
  std::uint8_t kind = 0;
  std::uint32_t stream_id = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const MuxFrame&) const = default;
};

std::vector<std::uint8_t> encode_frame(const MuxFrame& frame);
// "invalid preview frame size" outside 5..8197 bytes.
Result<MuxFrame> decode_frame(std::span<const std::uint8_t> bytes);

// The checks of an incoming Open: "invalid preview OPEN" for id 0, an id of
// the receiver's own parity (`odd_ids`: the receiver issues odd ids) or a
// service id outside 1..128 bytes; then the invalid-UTF-8 error. The
// service id on success.
Result<std::string> check_open(const MuxFrame& frame, bool odd_ids);

// A Credit's increment: "invalid preview credit" unless the payload is 4
// bytes, "invalid preview receive window" unless it is 1..65536 and fits
// the send window that is still available.
Result<std::uint32_t> check_credit(const MuxFrame& frame, std::uint32_t available_send_window);

// Takes a Data payload off the receive window; "preview receive window
// exceeded" for an empty payload or one larger than the window.
Result<void> take_receive_window(std::uint32_t& window, std::size_t payload_len);

MuxFrame credit_frame(std::uint32_t stream_id, std::uint32_t increment);

// "invalid preview frame size" unless 5..8197; the record's length.
Result<std::uint32_t> read_record_length(std::span<const std::uint8_t, 4> prefix);

// The carrier of one multiplexed connection: whole encoded frames, in
// order. send is called by one task at a time, recv by one task at a time;
// the two may run at once.
class MuxTransport {
public:
  virtual ~MuxTransport() = default;
  virtual rt::Awaitable<Result<void>> send(std::vector<std::uint8_t> frame) = 0;
  // The next frame; an error once the carrier has ended or broken.
  virtual rt::Awaitable<Result<std::vector<std::uint8_t>>> recv() = 0;
};

// Frames on a connected byte stream (a socket pair's end, a TCP
// connection), each as a length-prefixed record.
template <class Stream>
class PipeTransport final : public MuxTransport {
public:
  explicit PipeTransport(Stream stream) : stream_(std::move(stream)) {}

  rt::Awaitable<Result<void>> send(std::vector<std::uint8_t> frame) override {
    auto guard = co_await write_lock_.lock();
    std::array<std::uint8_t, 4> prefix{};
    const auto n = static_cast<std::uint32_t>(frame.size());
    prefix = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(prefix), boost::asio::buffer(frame)};
    auto [ec, written] = co_await boost::asio::async_write(stream_, parts, use_tuple);
    throw_if_aborted(ec);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  // The next whole frame; "invalid preview frame size" for a length outside
  // 5..8197 (nothing more is read), "early eof" for a record cut short, an
  // end-of-file error when the stream ends between records.
  rt::Awaitable<Result<std::vector<std::uint8_t>>> recv() override {
    auto guard = co_await read_lock_.lock();
    std::array<std::uint8_t, 4> prefix{};
    {
      auto [ec, got] = co_await boost::asio::async_read(stream_, boost::asio::buffer(prefix), use_tuple);
      throw_if_aborted(ec);
      if (ec) co_return fail(ec == boost::asio::error::eof ? std::string("unexpected end of file") : ec.message());
    }
    auto length = read_record_length(prefix);
    if (!length) co_return std::unexpected(length.error());
    std::vector<std::uint8_t> frame(*length);
    auto [ec, got] = co_await boost::asio::async_read(stream_, boost::asio::buffer(frame), use_tuple);
    throw_if_aborted(ec);
    if (ec) co_return fail(ec == boost::asio::error::eof ? std::string("early eof") : ec.message());
    co_return frame;
  }

private:
  Stream stream_;
  rt::AsyncMutex write_lock_;
  rt::AsyncMutex read_lock_;
};

}  // namespace tessarin::engine::previews
