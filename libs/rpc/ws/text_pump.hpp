// The pump between a WebSocket and a pair of text queues, for transports
// that hand their messages to another task (the device room's binary
// frames, test peers): received text messages go to `inbound` (waiting for
// room), texts from `outbound` go out as text messages (fragmented above
// 1 MiB). Binary messages are ignored. The local server and rpc::connect
// drive their sockets directly instead.
//
// Runs inside one task and owns the socket while it runs. Ends with no
// reason when the peer closes, the stream ends, the inbound receiver goes
// away, or the outbound queue ends (a close message is sent then); with a
// reason ("reading the socket failed: ..." or "sending to the socket failed:
// ...") on an I/O error.
#pragma once

#include <optional>
#include <string>

#include "base/runtime/channel.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::rpc::ws {

rt::Awaitable<std::optional<std::string>> pump_text(Socket& socket, rt::Sender<std::string> inbound,
                                                    rt::Receiver<std::string> outbound);

// The same for binary messages (device-room frames): received binary
// messages go to `inbound`, texts of `outbound` leave as binary messages;
// text messages are ignored.
rt::Awaitable<std::optional<std::string>> pump_binary(Socket& socket, rt::Sender<std::string> inbound,
                                                      rt::Receiver<std::string> outbound);

}  // namespace tessarin::rpc::ws
