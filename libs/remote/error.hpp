// The errors of the remote link: one kind per way a link, an offer or a
// remote file can fail, each with the text the user or the log sees.
//
// Plain values, safe to copy and read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace tessarin::remote {

// Why a pairing step was refused.
enum class PairingErrorKind : std::uint8_t {
  NoOffer,
  Expired,
  Claimed,
  UnknownRequest,
  InvalidRequest,
  FingerprintNotConfirmed,
};

struct PairingError {
  PairingErrorKind kind = PairingErrorKind::NoOffer;
  std::string field;  // InvalidRequest: the field it names
  std::string text() const;
  friend bool operator==(const PairingError&, const PairingError&) = default;
};

enum class RemoteErrorKind : std::uint8_t {
  Noise,
  Prelude,
  Frame,
  TooLarge,
  HostKeyMismatch,
  Offer,
  Pairing,
  Io,
  Json,
  WebSocket,
  Closed,
  Timeout,
  UnknownDevice,
};

struct RemoteError {
  RemoteErrorKind kind = RemoteErrorKind::Closed;
  std::string detail;        // the text after the kind's prefix
  std::uint64_t limit = 0;   // TooLarge
  PairingError pairing;      // Pairing
  std::error_code code;      // Io: the operating system's code, when known

  static RemoteError make(RemoteErrorKind kind, std::string detail = {}) {
    RemoteError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
  }
  static RemoteError noise(std::string detail) { return make(RemoteErrorKind::Noise, std::move(detail)); }
  static RemoteError prelude(std::string detail) { return make(RemoteErrorKind::Prelude, std::move(detail)); }
  static RemoteError frame(std::string detail) { return make(RemoteErrorKind::Frame, std::move(detail)); }
  static RemoteError too_large(std::uint64_t limit) {
    RemoteError e = make(RemoteErrorKind::TooLarge);
    e.limit = limit;
    return e;
  }
  static RemoteError offer(std::string detail) { return make(RemoteErrorKind::Offer, std::move(detail)); }
  static RemoteError pairing_error(PairingError p) {
    RemoteError e = make(RemoteErrorKind::Pairing);
    e.pairing = std::move(p);
    return e;
  }
  static RemoteError io(std::string detail, std::error_code code = {}) {
    RemoteError e = make(RemoteErrorKind::Io, std::move(detail));
    e.code = code;
    return e;
  }
  // The message of a base Error (its chain), as an Io error.
  static RemoteError io(const Error& error);
  static RemoteError json(std::string detail) { return make(RemoteErrorKind::Json, std::move(detail)); }
  static RemoteError websocket(std::string detail) { return make(RemoteErrorKind::WebSocket, std::move(detail)); }
  static RemoteError of(RemoteErrorKind kind) { return make(kind); }

  // The display text: "noise: …", "invalid prelude: …", "message exceeds N bytes", ….
  std::string text() const;
  // The same as a base Error, for callers outside the link.
  Error to_error() const;
  friend bool operator==(const RemoteError&, const RemoteError&) = default;
};

template <class T = void>
using RemoteResult = std::expected<T, RemoteError>;

inline std::unexpected<RemoteError> remote_fail(RemoteError e) { return std::unexpected(std::move(e)); }

}  // namespace tessarin::remote
