// The engine's local RPC server: a WebSocket server on the loopback
// interface, guarded by the IPC bearer token, that runs every call as its own
// task against an RpcHandler.
//
// Start-up owns the listening socket (RpcListener) and spawns
// run_rpc_accept_loop as a task; aborting that task stops the loop and every
// connection it accepted. serve_frames is the frame loop of one connection
// over a pair of text queues; the device room runs it for each virtual
// connection. All functions here are coroutines for tasks of the runtime;
// the handler and the token are shared read-only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "rpc/handler.hpp"

namespace tessarin::rpc {

// Frames of a connection queued towards its socket before its calls wait.
inline constexpr std::size_t connection_queue_capacity = 256;
// What an accepted socket holds that its peer has not taken yet.
inline constexpr std::size_t unsent_bytes_held = 128 * 1024;
// Calls one connection may have running at once; a call beyond them is
// refused with an err frame, so that a client that never waits for its
// answers cannot grow the engine without bound.
inline constexpr std::size_t max_calls_in_flight = 1024;
// The time an accepted connection has to complete its upgrade request.
inline constexpr std::chrono::seconds handshake_deadline{10};
// Connections that may wait for their upgrade request at once.
inline constexpr std::size_t max_waiting_handshakes = 64;
// Quiet time after which a connection is pinged, and after which a pinged
// connection that still sent nothing (no pong either) is closed.
inline constexpr std::chrono::seconds idle_probe{60};

// What the server holds at the moment, for monitoring and tests. Updated
// by the server's tasks as connections change state, read from anywhere.
struct RpcServerCounts {
  // Accepted connections whose upgrade request is not through yet.
  std::atomic<std::size_t> handshakes{0};
  // Connections past their upgrade, being served.
  std::atomic<std::size_t> connections{0};
  // Served connections not being read because their replies wait to be
  // taken by the client.
  std::atomic<std::size_t> held_back{0};
};

// A bound, listening TCP socket. Move-only.
class RpcListener {
public:
  // Binds `address` (normally "127.0.0.1") at `port` (0: the kernel picks)
  // and listens. Tasks that accept on it run on `executor`'s runtime.
  static Result<RpcListener> bind(const rt::Executor& executor, std::string_view address, std::uint16_t port);
  // Takes over a socket that is already bound and listening.
  static Result<RpcListener> adopt_native(const rt::Executor& executor, int fd);

  RpcListener(RpcListener&&) noexcept;
  RpcListener& operator=(RpcListener&&) noexcept;
  ~RpcListener();

  // The port actually bound.
  std::uint16_t port() const;

  struct Impl;
  explicit RpcListener(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

// Who a local connection is, from its upgrade request's Authorization header
// (none when it carries none): the handler that serves it, or null to refuse
// it with 401. Asked once per upgrade, from the connection's task; it must
// not wait, and nothing here writes the header to a log.
using Admission = std::function<std::shared_ptr<RpcHandler>(std::optional<std::string_view> authorization)>;

// Accepts connections until aborted; never returns on its own. Each
// connection: the token check on the upgrade request, then the frame loop.
// After a failed accept the loop pauses 100 ms on `clock`, except when it
// ran out of descriptors and could evict a connection still waiting for its
// upgrade; the handshake deadline and the idle probes run on `clock` too,
// which must outlive the loop. `counts`, when given, follows the server's
// state.
rt::Awaitable<void> run_rpc_accept_loop(RpcListener listener, std::shared_ptr<const std::string> token,
                                        std::shared_ptr<RpcHandler> handler,
                                        const rt::Clock& clock,
                                        std::shared_ptr<RpcServerCounts> counts = nullptr);
// The same with the bearer checked by `admit`: a connection is served by the
// handler it names (the engine's window token and its agents' credentials).
rt::Awaitable<void> run_rpc_accept_loop(RpcListener listener, Admission admit, const rt::Clock& clock,
                                        std::shared_ptr<RpcServerCounts> counts = nullptr);

// The frame loop: reads client-frame texts from `inbound`, starts one task
// per call (on the loop's own strand, see detail/call_table.hpp), answers
// with server-frame texts on `outbound`, and cancels calls on request.
// While a refusal (a call beyond the limit) waits for room in `outbound`,
// `inbound` is not read. A stream's next item is made once its last one is
// the next out of `outbound`. Returns when `inbound` ends, after stopping every
// call it started (also when the calling task is aborted).
rt::Awaitable<void> serve_frames(std::shared_ptr<RpcHandler> handler, rt::Sender<std::string> outbound,
                                 rt::Receiver<std::string> inbound);

}  // namespace tessarin::rpc
