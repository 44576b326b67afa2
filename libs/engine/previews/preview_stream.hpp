// One stream of a preview connection as its user sees it: a two-way byte
// stream with half-close. Its bytes go through a local socket pair whose
// other end belongs to the stream's pump, which turns them into Data frames
// under the stream's send window and delivers the other side's frames,
// returning Credit for each.
//
// A PreviewStream is used by one task at a time and may move between
// tasks. Dropping it before it has both read end of input and shut down
// its write side abandons the stream (the other side sees Reset).
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <mutex>
#include <span>

#include "base/error.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/strand.hpp"
#include "engine/previews/mux_frames.hpp"

namespace tessarin::engine::previews {

using PipeSocket = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, rt::IoExecutor>;

// Bytes one direction of a stream may still send. The pump takes a Data
// frame's length whole before the frame goes out; the other side's Credit
// gives it back. Only the stream's pump waits on it.
class SendWindow {
public:
  explicit SendWindow(std::uint32_t credits) : available_(credits) {}

  rt::Awaitable<void> take(std::uint32_t n);
  // Checks a Credit frame against what is available and adds it.
  Result<void> credit(const MuxFrame& frame);
  std::uint32_t available() const;

private:
  mutable std::mutex mutex_;
  std::uint32_t available_;
  rt::Notify grown_;
};

class PreviewStream {
public:
  PreviewStream(PipeSocket end, rt::CancellationToken token) : end_(std::move(end)), token_(std::move(token)) {}
  PreviewStream(PreviewStream&& other) noexcept;
  PreviewStream& operator=(PreviewStream&& other) noexcept;
  PreviewStream(const PreviewStream&) = delete;
  PreviewStream& operator=(const PreviewStream&) = delete;
  ~PreviewStream();

  // What the other side sent, 0 bytes at end of input.
  rt::Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  // All of `bytes`, waiting while the pipe is full; fails once the stream
  // has ended.
  rt::Awaitable<Result<void>> write(std::span<const std::uint8_t> bytes);
  // The other side reads end of input after what was written.
  void shutdown();

  // The pipe end, for stream algorithms such as HTTP parsing. Bytes read or
  // written through it directly do not count towards a clean end: such a
  // stream is reset when dropped.
  PipeSocket& socket() noexcept { return end_; }
  const rt::CancellationToken& token() const noexcept { return token_; }

private:
  void drop() noexcept;

  PipeSocket end_;
  rt::CancellationToken token_;
  bool live_ = true;
  bool saw_end_ = false;
  bool shut_down_ = false;
};

}  // namespace tessarin::engine::previews
