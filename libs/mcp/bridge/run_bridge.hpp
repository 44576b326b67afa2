// The `mcp` bridge: reads JSON-RPC requests from standard input one line
// each, runs each request as its own task, and writes each reply as one
// line on standard output, in the order the requests finish. Standard output
// carries nothing else; logs go to standard error.
//
// run_mcp_bridge runs on a multi-threaded runtime and returns once the input
// has ended and every request in flight has written its reply (or writing
// failed). Pipes are read and written through the reactor; other inputs and
// outputs (a regular file, a terminal) on the blocking pool (bridge/stdio.hpp).
#pragma once

#include <cstddef>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "mcp/link/engine_link.hpp"

namespace tessarin::mcp {

// Lines waiting to be written before request tasks (then the reader) wait.
inline constexpr std::size_t reply_channel_capacity = 64;

struct BridgeStreams {
  int input_fd = 0;
  int output_fd = 1;
};

rt::Awaitable<void> run_mcp_bridge(BridgeSettings settings, env::Environment env, BridgeStreams streams,
                                   const rt::Clock& clock);

}  // namespace tessarin::mcp
