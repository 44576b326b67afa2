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

#include <cstdint>
#include <memory>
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

// Accepts connections until aborted; never returns on its own. Each
// connection: the token check on the upgrade request, then the frame loop.
// After a failed accept the loop pauses 100 ms on `clock`, which must
// outlive it.
rt::Awaitable<void> run_rpc_accept_loop(RpcListener listener, std::shared_ptr<const std::string> token,
                                        std::shared_ptr<RpcHandler> handler,
                                        const rt::Clock& clock = rt::system_clock());

// The frame loop: reads client-frame texts from `inbound`, starts one task
// per call (on the loop's own strand, see detail/call_table.hpp), answers
// with server-frame texts on `outbound`, and cancels calls on request. Returns when `inbound` ends, after stopping every call it
// started (also when the calling task is aborted).
rt::Awaitable<void> serve_frames(std::shared_ptr<RpcHandler> handler, rt::Sender<std::string> outbound,
                                 rt::Receiver<std::string> inbound);

}  // namespace tessarin::rpc
