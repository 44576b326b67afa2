// The device-room host session: keeps this engine in its own device room on
// the relay, serves every dialling connection as a virtual connection with
// the same frame loop as a local client (serve_frames), answers echo probes,
// acknowledges nudges, and reconnects with a back-off for as long as the
// process runs, staying out of the room while signed out.
//
// run_host is one task for the life of the engine (abort it to stop); the
// room connection, its socket pump and its room loop run inside it, and
// each virtual connection adds a frame-loop task and a sender task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime/clock.hpp"
#include "base/runtime/channel.hpp"
#include "rpc/device_room/access_token.hpp"
#include "rpc/handler.hpp"

namespace tessarin::rpc::device_room {

using ConnectionCount = std::function<void(std::size_t)>;

struct HostOptions {
  std::string relay_base{};
  std::string device_id{};
  std::shared_ptr<AccessTokenSource> tokens{};
  // Serves the calls of room peers.
  std::shared_ptr<RpcHandler> handler{};
  NudgeSink nudge_sink{};
  // Told the number of connected room clients each time it changes (0 when
  // the room connection ends); none: nobody counts them.
  ConnectionCount connections{};
  std::reference_wrapper<const rt::Clock> clock;
  // Added to every back-off wait; by default 0 to 1,999 ms taken from the
  // wall clock's sub-second nanoseconds.
  std::function<rt::Duration()> jitter{};
  rt::Duration max_backoff = std::chrono::seconds(5);
};

// Never returns on its own.
rt::Awaitable<void> run_host(HostOptions options);

// One room connection over its frames: handles every frame from `inbound`
// (one at a time) and writes replies to `outbound`, until `inbound` ends.
// Ending closes every virtual connection, which stops their calls.
rt::Awaitable<void> serve_room_frames(rt::Receiver<std::string> inbound, rt::Sender<std::string> outbound,
                                      std::shared_ptr<RpcHandler> handler, NudgeSink nudge_sink,
                                      ConnectionCount connections = {});

// Dials `url` (20 seconds at most) and serves the room until the connection
// ends; "device room unreachable: ..." when the dial fails.
rt::Awaitable<RpcResult<void>> serve_room(std::string url, std::shared_ptr<RpcHandler> handler, NudgeSink nudge_sink,
                                          const rt::Clock& clock, ConnectionCount connections = {});

}  // namespace tessarin::rpc::device_room
