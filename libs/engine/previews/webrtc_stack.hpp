// What the peer layer needs of a WebRTC stack: peer connections that make
// and take session descriptions (every gathered ICE candidate inside) and
// report their gathering and connection states, and data channels with
// their label, ordering and reliability limits, an event stream and send.
// The stack may call the events from any of its threads; each handler only
// touches thread-safe state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/previews/coordinator_messages.hpp"

namespace tessarin::engine::previews {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

struct ChannelOpened {};
struct ChannelClosed {};
struct ChannelMessage {
  std::vector<std::uint8_t> bytes;
};
using ChannelEvent = std::variant<ChannelOpened, ChannelMessage, ChannelClosed>;

class DataChannel {
public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<std::uint32_t> max_retransmits() const = 0;
  virtual std::optional<std::uint32_t> max_packet_lifetime() const = 0;
  // The next event in order; nullopt once the events ended. One reader.
  virtual rt::Awaitable<std::optional<ChannelEvent>> next_event() = 0;
  // One binary message, once the stack has taken it.
  virtual rt::Awaitable<Result<void>> send(std::vector<std::uint8_t> bytes) = 0;
  virtual void close() = 0;
};

class PeerConnectionEvents {
public:
  virtual ~PeerConnectionEvents() = default;
  virtual void on_gathering_complete() = 0;
  virtual void on_connection_state(PeerConnectionState state) = 0;
  virtual void on_data_channel(std::shared_ptr<DataChannel> channel) = 0;
};

class PeerConnection {
public:
  virtual ~PeerConnection() = default;
  // Ordered and reliable, the stack's defaults.
  virtual Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label) = 0;
  virtual rt::Awaitable<Result<SessionDescription>> create_offer() = 0;
  virtual rt::Awaitable<Result<SessionDescription>> create_answer() = 0;
  // Starts ICE gathering.
  virtual rt::Awaitable<Result<void>> set_local_description(SessionDescription description) = 0;
  virtual rt::Awaitable<Result<void>> set_remote_description(SessionDescription description) = 0;
  // With the candidates gathered so far.
  virtual std::optional<SessionDescription> local_description() const = 0;
  // Returns once the stack has closed the connection.
  virtual rt::Awaitable<void> close() = 0;
};

class WebRtcStack {
public:
  virtual ~WebRtcStack() = default;
  // UDP on all IPv4 interfaces, a port the system picks.
  virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      std::vector<IceServer> ice_servers, std::shared_ptr<PeerConnectionEvents> events) = 0;
};

}  // namespace tessarin::engine::previews
