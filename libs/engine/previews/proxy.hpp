// The local preview proxy on port 7331: a browser on this device names a
// preview host (<device>.<service>.localhost:7331) and the proxy forwards
// its HTTP/1 requests, WebSocket upgrades and CONNECT tunnels to the dev
// server behind that host.
//
// serve_local_previews binds 127.0.0.1 and ::1 (retrying every 2 s while the
// port is taken, the failure shown in the catalog), serves at most 128
// connections at once and only connections whose client socket belongs to
// the engine's own user: another local user's connection is closed without
// a byte. Every failure of a request is a 502 with its message. All tasks
// run on the runtime and end when the context's stop token fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/semaphore.hpp"
#include "engine/previews/catalog.hpp"
#include "engine/previews/preview_stream.hpp"
#include "engine/previews/socket.hpp"

namespace tessarin::engine::previews {

inline constexpr std::uint16_t preview_proxy_port = 7331;
inline constexpr std::size_t max_proxy_connections = 128;
inline constexpr std::size_t max_tunnels = 128;
inline constexpr auto bind_retry_delay = std::chrono::seconds(2);
inline constexpr auto header_read_timeout = std::chrono::seconds(15);

// A connection to a service: a socket of this device's dev server, or a
// preview stream to another device's.
using ServiceStream = std::variant<Socket, PreviewStream>;

// Opens a stream to a service; `upgrade` says the request is a WebSocket
// upgrade.
using PreviewStreamOpener =
    std::function<rt::Awaitable<Result<ServiceStream>>(const PreviewService& service, bool upgrade)>;

// Whether the client end `client` of a connection to `server` belongs to the
// engine's user. Blocking.
using ClientCheck = std::function<bool(const Endpoint& client, const Endpoint& server)>;

// The check against /proc/net/tcp and tcp6 and the effective uid.
bool client_is_engine_user(const Endpoint& client, const Endpoint& server);

struct ProxyContext {
  std::shared_ptr<PreviewCatalog> catalog;
  PreviewStreamOpener open_stream;
  ClientCheck client_check = client_is_engine_user;
  rt::CancellationToken stop;
  // The engine always listens on 7331; tests pick a free port (0).
  std::uint16_t port = preview_proxy_port;
  std::reference_wrapper<const rt::Clock> clock;
  // Shared by CONNECT tunnels and WebSocket relays of every connection.
  std::shared_ptr<rt::AsyncSemaphore> tunnels = std::make_shared<rt::AsyncSemaphore>(max_tunnels);
};

// Runs until the stop token fires (or every accept loop ended).
rt::Awaitable<void> serve_local_previews(ProxyContext context);

}  // namespace tessarin::engine::previews
