// Serving one local connection after its upgrade: reading frames, running
// the calls and writing their replies, all on the calling task's strand,
// with the socket driven by completion handlers (see local_connection.cpp).
// Internal to this library: it pulls in Beast.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/runtime/clock.hpp"
#include "rpc/handler.hpp"
#include "rpc/server.hpp"
#include "rpc/ws/beast_socket.hpp"
#include "rpc/ws/read_ahead.hpp"

namespace tessarin::rpc::detail {

// An accepted connection reads through the layer the dialled sockets read
// through: each read of the socket fills one buffer (a recv(), where
// Beast's reads into its own ring buffer ask the kernel for two), as the
// link's sockets read too.
using LocalWebSocket = boost::beast::websocket::stream<ws::detail::ReadAhead<ws::detail::TcpSocket>>;

// Serves `ws` until the peer closes (nullopt) or a read or write fails or
// the peer stays silent after a ping (the reason). However it ends, every
// call stops and nothing more is written. `clock` times the idle probes and
// must outlive the call; `counts` follows the connection's state.
rt::Awaitable<std::optional<std::string>> serve_local_socket(LocalWebSocket ws, std::shared_ptr<RpcHandler> handler,
                                                             const rt::Clock& clock,
                                                             std::shared_ptr<RpcServerCounts> counts);

}  // namespace tessarin::rpc::detail
