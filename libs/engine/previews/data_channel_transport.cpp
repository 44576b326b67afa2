#include "engine/previews/data_channel_transport.hpp"

#include "engine/previews/preview_peers.hpp"

namespace tessarin::engine::previews {

rt::Awaitable<Result<void>> DataChannelTransport::send(std::vector<std::uint8_t> frame) {
  auto sent = co_await channel_->send(std::move(frame));
  co_return sent;
}

rt::Awaitable<Result<std::vector<std::uint8_t>>> DataChannelTransport::recv() {
  for (;;) {
    auto event = co_await channel_->next_event();
    if (!event || std::holds_alternative<ChannelClosed>(*event)) co_return fail("preview DataChannel closed");
    if (auto* message = std::get_if<ChannelMessage>(&*event)) {
      if (message->bytes.size() > max_channel_message) co_return fail("oversized preview DataChannel frame");
      co_return std::move(message->bytes);
    }
  }
}

}  // namespace tessarin::engine::previews
