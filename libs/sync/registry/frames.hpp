// The registry room's frames: compact JSON text frames tagged by "t".
// Writers for what this device sends (hello with its cursor, a batch push,
// its presence, a probe) and the reader of what the room sends (state,
// rows, ack, presence, probe-ok, error). Wire forms in libs/sync/FORMAT.md.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doc/registry/records.hpp"

namespace tessarin::sync::registry_room {

using tessarin::registry::PendingBatch;
using tessarin::registry::RegistryRow;
using tessarin::registry::RowOp;

namespace server {

struct State {
  std::uint64_t seq = 0;
  std::uint64_t gc_floor = 0;
  bool full = false;
  std::vector<RegistryRow> rows;
  std::map<std::string, std::int64_t> presence;
  friend bool operator==(const State&, const State&) = default;
};
TESSARIN_JSON_RECORD(State, "RegistryState",
  (seq, "seq", required),
  (gc_floor, "gcFloor", defaulted),
  (full, "full", defaulted),
  (rows, "rows", defaulted),
  (presence, "presence", defaulted));

struct Rows {
  std::uint64_t seq = 0;
  std::vector<RegistryRow> rows;
  friend bool operator==(const Rows&, const Rows&) = default;
};
TESSARIN_JSON_RECORD(Rows, "RegistryRows",
  (seq, "seq", required),
  (rows, "rows", defaulted));

struct Ack {
  std::string batch;
  std::uint64_t applied = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};
TESSARIN_JSON_RECORD(Ack, "RegistryAck",
  (batch, "batch", required),
  (applied, "applied", defaulted),
  (seq, "seq", defaulted));

struct Presence {
  std::string device;
  std::int64_t at = 0;
  friend bool operator==(const Presence&, const Presence&) = default;
};
TESSARIN_JSON_RECORD(Presence, "RegistryPresence",
  (device, "device", required),
  (at, "at", required));

struct ProbeOk {
  std::uint64_t seq = 0;
  friend bool operator==(const ProbeOk&, const ProbeOk&) = default;
};
TESSARIN_JSON_RECORD(ProbeOk, "RegistryProbeOk", (seq, "seq", defaulted));

struct Rejected {
  std::string code;
  std::string message;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
TESSARIN_JSON_RECORD(Rejected, "RegistryError",
  (code, "code", defaulted),
  (message, "message", defaulted));

}  // namespace server

struct ServerFrame : std::variant<server::State, server::Rows, server::Ack, server::Presence, server::ProbeOk,
                                  server::Rejected> {
  using variant::variant;
  friend bool operator==(const ServerFrame& a, const ServerFrame& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
TESSARIN_JSON_UNION(ServerFrame, "RegistryServerFrame", "t",
  (server::State, "state"), (server::Rows, "rows"), (server::Ack, "ack"), (server::Presence, "presence"),
  (server::ProbeOk, "probe-ok"), (server::Rejected, "error"));

Result<ServerFrame> read_server_frame(std::string_view text);

// Client frames. A null cursor asks the room for everything; a number asks
// for what came after it.
std::string hello_frame(std::optional<std::uint64_t> cursor, std::string_view device);
std::string push_frame(const PendingBatch& batch);
std::string presence_frame(std::int64_t at);
std::string probe_frame();

// The room's side (the fake service and tests).
std::string state_frame(const server::State& state);
std::string rows_frame(const server::Rows& rows);
std::string ack_frame(const server::Ack& ack);
std::string server_presence_frame(const server::Presence& presence);

// What a client frame read by the room holds.
struct ClientFrame {
  std::string t;
  std::optional<std::uint64_t> cursor;  // hello; none: null
  std::string device;                   // hello
  std::string batch;                    // push
  std::vector<RowOp> ops;               // push
  std::int64_t at = 0;                  // presence
};
Result<ClientFrame> read_client_frame(std::string_view text);

}  // namespace tessarin::sync::registry_room
