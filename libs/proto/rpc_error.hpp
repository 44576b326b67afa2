// The error of an RPC call, with the display texts that travel in `err`
// frames. It sits here, below the channel, so the payload builders can
// answer with it without linking the channel; `rpc` names it as its own.
//
// Plain values: copyable, safe to read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessarin::proto {

// Numbered 0 to 5 in this order.
enum class RpcErrorKind : std::uint8_t { UnknownMethod, BadParams, Capability, Message, Transport, ConnectionClosed };

struct RpcError {
  RpcErrorKind kind = RpcErrorKind::Message;
  // The method name, the reader's message, the detail or the whole message;
  // empty for ConnectionClosed.
  std::string detail;

  static RpcError unknown_method(std::string method) { return {RpcErrorKind::UnknownMethod, std::move(method)}; }
  static RpcError bad_params(std::string message) { return {RpcErrorKind::BadParams, std::move(message)}; }
  static RpcError capability(std::string detail) { return {RpcErrorKind::Capability, std::move(detail)}; }
  static RpcError message(std::string text) { return {RpcErrorKind::Message, std::move(text)}; }
  static RpcError transport(std::string detail) { return {RpcErrorKind::Transport, std::move(detail)}; }
  static RpcError connection_closed() { return {RpcErrorKind::ConnectionClosed, {}}; }

  // "unknown method: X", "bad params: X", "capability error: X", the message
  // itself, "transport: X" or "connection closed".
  std::string text() const;

  // The error an `err` text stands for, as far as its prefix tells:
  // "unknown method: " and "capability error: " give their kinds back, every
  // other text is a Message carrying the whole text.
  static RpcError from_display(std::string_view text);

  bool is_transport_failure() const noexcept {
    return kind == RpcErrorKind::Transport || kind == RpcErrorKind::ConnectionClosed;
  }

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

inline std::unexpected<RpcError> rpc_fail(RpcError error) { return std::unexpected(std::move(error)); }

}  // namespace tessarin::proto
