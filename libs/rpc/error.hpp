// The error of an RPC call (declared in proto, named here as the channel's
// own) and the failure to obtain the account's access token, with the
// display texts that travel in `err` frames.
//
// Plain values: copyable, safe to read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "proto/rpc_error.hpp"

namespace tessarin::rpc {

using proto::rpc_fail;
using proto::RpcError;
using proto::RpcErrorKind;
using proto::RpcResult;

enum class AccessTokenErrorKind : std::uint8_t { SignedOut, Unavailable };

struct AccessTokenError {
  AccessTokenErrorKind kind = AccessTokenErrorKind::SignedOut;
  std::string detail;  // Unavailable only

  static AccessTokenError signed_out() { return {AccessTokenErrorKind::SignedOut, {}}; }
  static AccessTokenError unavailable(std::string detail) {
    return {AccessTokenErrorKind::Unavailable, std::move(detail)};
  }

  // "signed out" or "access token temporarily unavailable: X".
  std::string text() const;

  friend bool operator==(const AccessTokenError&, const AccessTokenError&) = default;
};

}  // namespace tessarin::rpc
