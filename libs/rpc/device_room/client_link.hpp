// The task that carries one link dialled into another device's room: RPC
// client texts leave as "rpc" frames, the host's "rpc" frames come back as
// texts, "echo" probes every 10 seconds keep the host answering, and once
// the host has answered an echo, 20 seconds without any "rpc" or "echo"
// frame end the link ("host echo silent").
//
// One task per link; the link loop and the socket pump run inside it. The
// reason the link ended is written once into the closed slot ("closed",
// "connection lost", "client dropped", the relay's error text, "host echo
// silent"); aborting the task ends it without writing the slot.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::rpc::device_room {

using ClosedSlot = rt::WatchSender<std::optional<std::string>>;

inline constexpr auto echo_period = std::chrono::seconds(10);
inline constexpr auto echo_silence_limit = std::chrono::seconds(20);
// The socket's keep-alive: pings while quiet, the link ends when nothing at
// all arrives for this long.
inline constexpr auto room_read_lease = std::chrono::seconds(25);

// The link loop alone, over the frames to and from the socket pump; returns
// the reason it ended.
rt::Awaitable<std::string> run_link_loop(rt::Sender<std::string> frames_out, rt::Receiver<std::string> frames_in,
                                         rt::Receiver<std::string> from_client, rt::Sender<std::string> to_client,
                                         const rt::Clock& clock);

// The whole link over a connected room socket.
rt::Awaitable<void> run_client_link(std::unique_ptr<ws::Socket> socket, rt::Receiver<std::string> from_client,
                                    rt::Sender<std::string> to_client, ClosedSlot closed, const rt::Clock& clock);

}  // namespace tessarin::rpc::device_room
