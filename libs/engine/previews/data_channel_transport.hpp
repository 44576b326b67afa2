// The carrier of a peer's multiplexer: one frame is one data channel
// message each way, no further framing; a message over 8197 bytes (a
// frame of 5 header and 8192 payload bytes) fails the carrier.
#pragma once

#include <memory>

#include "engine/previews/mux_frames.hpp"
#include "engine/previews/webrtc_stack.hpp"

namespace tessarin::engine::previews {

class DataChannelTransport final : public MuxTransport {
public:
  explicit DataChannelTransport(std::shared_ptr<DataChannel> channel) : channel_(std::move(channel)) {}
  rt::Awaitable<Result<void>> send(std::vector<std::uint8_t> frame) override;
  rt::Awaitable<Result<std::vector<std::uint8_t>>> recv() override;

private:
  std::shared_ptr<DataChannel> channel_;
};

}  // namespace tessarin::engine::previews
