#include "engine/previews/coordinator_messages.hpp"

#include "base/json/codec.hpp"

namespace tessarin::engine::previews {

namespace {

struct CatalogOut {
  std::vector<PreviewService> services;
};
TESSARIN_JSON_RECORD(CatalogOut, "CatalogOut", (services, "services", required));

struct SignalOut {
  std::string to;
  Signal signal;
};
TESSARIN_JSON_RECORD(SignalOut, "SignalOut", (to, "to", required), (signal, "signal", required));

struct Outgoing : std::variant<CatalogOut, SignalOut> {
  using variant::variant;
};
TESSARIN_JSON_UNION(Outgoing, "Outgoing", "type", (CatalogOut, "catalog"), (SignalOut, "signal"));

}  // namespace

Result<Incoming> parse_incoming(std::string_view text) { return json::read<Incoming>(text); }

std::string catalog_message(const std::vector<PreviewService>& services) {
  return json::write(Outgoing{CatalogOut{services}});
}

std::string signal_message(const QueuedSignal& signal) {
  return json::write(Outgoing{SignalOut{signal.to, signal.signal}});
}

}  // namespace tessarin::engine::previews
