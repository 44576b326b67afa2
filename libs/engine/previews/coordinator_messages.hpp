// What travels over the link to the preview coordinator: the messages it
// relays to this engine (other devices' catalogs, their departures and
// their signals), the signalling record both directions share, and the
// texts this engine sends. Plain values; every text is one WebSocket
// text message holding one compact JSON object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "engine/previews/preview_service.hpp"

namespace tessarin::engine::previews {

// A session description as the WebRTC stack writes it: {"type", "sdp"}.
struct SessionDescription {
  std::string type;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};
TESSARIN_JSON_RECORD(SessionDescription, "SessionDescription", (type, "type", required), (sdp, "sdp", required));

// One signalling message between two engines: "offer", "answer" or
// "connect", the negotiation it belongs to, and the description an offer
// or answer carries (a missing or null "sdp" is none).
struct Signal {
  std::string kind;
  std::string session;
  std::optional<SessionDescription> sdp;
  bool operator==(const Signal&) const = default;
};
TESSARIN_JSON_RECORD(Signal, "Signal", (kind, "kind", required), (session, "session", required),
                     (sdp, "sdp", optional));

struct PeerCatalogMessage {
  std::string device;
  std::vector<PreviewService> services;
};
TESSARIN_JSON_RECORD(PeerCatalogMessage, "PeerCatalogMessage", (device, "device", required),
                     (services, "services", required));

struct PeerGoneMessage {
  std::string device;
};
TESSARIN_JSON_RECORD(PeerGoneMessage, "PeerGoneMessage", (device, "device", required));

struct PeerSignalMessage {
  std::string from;
  Signal signal;
};
TESSARIN_JSON_RECORD(PeerSignalMessage, "PeerSignalMessage", (from, "from", required), (signal, "signal", required));

// What the coordinator sends, tagged by "type" wherever it stands.
struct Incoming : std::variant<PeerCatalogMessage, PeerGoneMessage, PeerSignalMessage> {
  using variant::variant;
};
TESSARIN_JSON_UNION(Incoming, "Incoming", "type", (PeerCatalogMessage, "catalog"), (PeerGoneMessage, "gone"),
                    (PeerSignalMessage, "signal"));

// A signal waiting for the coordinator link, addressed to another device.
struct QueuedSignal {
  std::string to;
  Signal signal;
};

// The parser's error for anything that is no valid Incoming.
Result<Incoming> parse_incoming(std::string_view text);

// {"type":"catalog","services":[...]}
std::string catalog_message(const std::vector<PreviewService>& services);
// {"type":"signal","to":...,"signal":{...}}
std::string signal_message(const QueuedSignal& signal);

}  // namespace tessarin::engine::previews
