// One connection to a chat room: the socket task that pumps binary frames
// between the WebSocket and two queues, and `connect_room_socket`, the
// attempt that admits the socket through the budget (a sockets permit for
// the socket's life, a dials permit around the dial, dials 50 ms apart),
// asks for the dial address and dials.
//
// The session owns a RoomConnection: it sends on `out` (waiting while the
// queue is full, failing once the socket is gone) and receives on `in`
// (nullopt once the socket closed). Dropping the connection ends the socket
// task, which holds the sockets permit until it ends.
#pragma once

#include <functional>
#include <string>

#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "sync/budget/budget.hpp"

namespace tessarin::sync {

inline constexpr rt::Duration room_socket_lease = std::chrono::seconds(25);

struct RoomConnection {
  rt::Sender<std::string> out;
  rt::Receiver<std::string> in;
  rt::JoinHandle<void> pump;

  RoomConnection(rt::Sender<std::string> o, rt::Receiver<std::string> i, rt::JoinHandle<void> p)
      : out(std::move(o)), in(std::move(i)), pump(std::move(p)) {}
  RoomConnection(RoomConnection&&) noexcept = default;
  RoomConnection& operator=(RoomConnection&&) noexcept = default;
  ~RoomConnection() {
    if (pump) pump.abort();
  }
};

using DialAddress = std::function<rt::Awaitable<Result<std::string>>()>;
// One connection attempt of a chat room client.
using ConnectRoom = std::function<rt::Awaitable<Result<RoomConnection>>()>;

// The attempt as the budget orders it; failures are websocket errors with
// the dial's text behind the server's origin, as describe_http_error puts
// it (and pause admission when descriptors ran out).
rt::Awaitable<Result<RoomConnection>> connect_room_socket(Budget& budget, DialAddress address, const rt::Clock& clock);

}  // namespace tessarin::sync
