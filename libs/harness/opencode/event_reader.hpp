// The event stream reader: holds `/global/event` (or `/api/event`) open for
// one session, frames it, parses each event's data and hands the values to
// the session task over a bounded channel; the newer route set's events go
// through the translator first, so the session reads one vocabulary (more
// than 4096 tool calls in flight end the stream with `Unavailable`). It reconnects when the stream
// ends or falls silent (45 s without a chunk), gives up after 40 failed
// attempts in a row (`Unavailable`), and declares the server dead when a
// silent stream's server no longer answers its health check, or stuck when
// it stays silent for the stall limit (`Failed`).
//
// One task per session; the session task aborts it when the session ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "harness/opencode/server.hpp"

namespace tessarin::harness::opencode {

namespace bus {
struct Connected {};
struct Event {
  json::Value value;
};
struct Unavailable {};
struct Failed {
  std::string text;
};
}  // namespace bus

using BusMessage = std::variant<bus::Connected, bus::Event, bus::Unavailable, bus::Failed>;

inline constexpr std::size_t bus_capacity = 256;

struct EventBusSettings {
  OpenCodeServer server;
  rt::Duration connect_timeout = std::chrono::seconds(45);
  rt::Duration health_timeout = std::chrono::seconds(5);
  rt::Duration stall_limit = std::chrono::seconds(150);
  rt::Sender<BusMessage> sender;
  bool api_routes = false;
  std::reference_wrapper<const rt::Clock> clock;
};

rt::Awaitable<void> read_sse(EventBusSettings settings);

}  // namespace tessarin::harness::opencode
