// Device-room frames: what crosses the relay's WebSocket, one frame per
// binary message. Layout, with nothing before, between or after:
//
//   header length L   unsigned LEB128, at most 5 bytes
//   header            L bytes of UTF-8 JSON: one DeviceFrameHeader
//   payload           every remaining byte (its meaning depends on `k`)
//
// Kinds (`k`): "rpc" (an RPC frame text as payload), "echo" (liveness probe
// and its reply, payload echoed), "nudge" (relay to host, JSON Nudge),
// "nudgeAck" (host to relay) and " relay" (a leading space: the relay's own
// error about one connection, JSON RelayError). Pure functions, safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "rpc/error.hpp"

namespace tessarin::rpc::device_room {

inline constexpr std::string_view kind_rpc = "rpc";
inline constexpr std::string_view kind_echo = "echo";
inline constexpr std::string_view kind_nudge = "nudge";
inline constexpr std::string_view kind_nudge_ack = "nudgeAck";
inline constexpr std::string_view kind_relay = " relay";

struct DeviceFrameHeader {
  std::string s;                    // subject label
  std::string k;                    // kind
  std::optional<std::string> to;    // host to a dialling connection
  std::optional<std::string> from;  // a dialling connection to the host
  friend bool operator==(const DeviceFrameHeader&, const DeviceFrameHeader&) = default;
};
TESSARIN_JSON_RECORD(DeviceFrameHeader, "DeviceFrameHeader",
                     (s, "s", required),
                     (k, "k", required),
                     (to, "to", default_absent),
                     (from, "from", default_absent));

struct Nudge {
  std::string chat_id;
  std::optional<std::string> token;
};
TESSARIN_JSON_RECORD(Nudge, "Nudge", (chat_id, "chatId", required), (token, "token", default_absent));

struct RelayError {
  std::string error;
};
TESSARIN_JSON_RECORD(RelayError, "RelayError", (error, "error", required));

struct DeviceFrame {
  DeviceFrameHeader header;
  std::string payload;
  friend bool operator==(const DeviceFrame&, const DeviceFrame&) = default;
};

// The frame bytes, built with one allocation.
RpcResult<std::string> encode_frame(const DeviceFrameHeader& header, std::string_view payload);

// Reads one whole binary message. Failures are transport errors
// "device frame: truncated uleb128", "... uleb128 overflow", "... header
// length overflow", "... truncated header" or "... bad header JSON: reason".
RpcResult<DeviceFrame> decode_frame(std::string_view message);

// The room endpoint: the relay base with its first "http" turned into "ws"
// and trailing "/" removed, then "/device/<id>/ws?role=<role>", then
// "&connId=<id>" when given, then "&token=<token>". The device id,
// connection id and token are percent-encoded so that none of them can
// change the path or add query parameters. Contains the token: never log it.
std::string device_room_url(std::string_view relay_base, std::string_view device_id, std::string_view role,
                            std::optional<std::string_view> conn_id, std::string_view token);

}  // namespace tessarin::rpc::device_room
