/*
 * Turns an RPC error into its display text and back, with the prefixes needed in both directions
 * kept as shared constants.
 */
#include "proto/rpc_error.hpp"

namespace tessarin::proto {

namespace {
constexpr std::string_view unknown_method_prefix = "unknown method: ";
constexpr std::string_view capability_prefix = "capability error: ";
}  // namespace

std::string RpcError::text() const {
  switch (kind) {
    case RpcErrorKind::UnknownMethod: return std::string(unknown_method_prefix) + detail;
    case RpcErrorKind::BadParams: return "bad params: " + detail;
    case RpcErrorKind::Capability: return std::string(capability_prefix) + detail;
    case RpcErrorKind::Message: return detail;
    case RpcErrorKind::Transport: return "transport: " + detail;
    case RpcErrorKind::ConnectionClosed: return "connection closed";
  }
  // Reached only when kind holds a value outside the enumerators.
  return detail;
}

RpcError RpcError::from_display(std::string_view text) {
  if (text.starts_with(unknown_method_prefix))
    return unknown_method(std::string(text.substr(unknown_method_prefix.size())));
  if (text.starts_with(capability_prefix)) return capability(std::string(text.substr(capability_prefix.size())));
  // "transport: reset" becomes a Message whose text() is again "transport: reset": the text
  // survives the round trip, the kind does not.
  return message(std::string(text));
}

}  // namespace tessarin::proto
