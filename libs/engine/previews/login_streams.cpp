#include "engine/previews/login_streams.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

#include "engine/previews/preview_peers.hpp"

namespace tessarin::engine::previews {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t chunks_in_flight = 8;
constexpr std::size_t read_buffer_len = 8192;

rt::Awaitable<void> towards_device(PreviewStream& stream, rt::Receiver<std::string>& chunks) {
  while (auto chunk = co_await chunks.recv()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk->data());
    if (!co_await stream.write(std::span<const std::uint8_t>(bytes, chunk->size()))) break;
  }
  stream.shutdown();
}

rt::Awaitable<void> from_device(PreviewStream& stream, rt::Sender<std::string> chunks) {
  std::vector<std::uint8_t> buffer(read_buffer_len);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return;  // dropping the sender ends the other side's input
    if (!co_await chunks.send(std::string(reinterpret_cast<const char*>(buffer.data()), *n))) co_return;
  }
}

// Both directions at once, on one executor, as the stream allows.
rt::Awaitable<void> pump(PreviewStream stream, rt::Receiver<std::string> out, rt::Sender<std::string> in) {
  co_await (towards_device(stream, out) && from_device(stream, std::move(in)));
}

}  // namespace

bool PreviewLoginStreams::available() const {
  return !hub_.expired() && !peers_.expired();
}

rt::Awaitable<Result<remote_peers::ByteStream>> PreviewLoginStreams::open_stream(std::string device_id,
                                                                                  std::string service) {
  auto hub = hub_.lock();
  auto peers = peers_.lock();
  if (!hub || !peers) co_return fail(std::string(remote_peers::no_direct_streams_text));
  Result<PreviewStream> stream = co_await peers->open_remote_stream_within(std::move(device_id), std::move(service),
                                                                           false, false);
  if (!stream) co_return fail(std::string(remote_peers::no_direct_link_text));
  auto [out_tx, out_rx] = rt::channel<std::string>(chunks_in_flight);
  auto [in_tx, in_rx] = rt::channel<std::string>(chunks_in_flight);
  auto copy = rt::with_cancel(hub->shutdown_token(), pump(std::move(*stream), std::move(out_rx), std::move(in_tx)));
  (void)hub->tasks().spawn(executor_, std::move(copy));
  co_return remote_peers::ByteStream{.out = std::move(out_tx), .in = std::move(in_rx)};
}

}  // namespace tessarin::engine::previews
