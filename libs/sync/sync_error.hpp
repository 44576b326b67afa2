#pragma once
// The error of the sync clients (chat rooms, the registry room and their HTTP
// fallbacks): a kind the callers branch on and a detail text. A plain value,
// safe to copy between tasks.

#include <cstdint>
#include <string>

#include "rpc/error.hpp"

namespace tessarin::sync {

enum class SyncErrorKind : std::uint8_t {
  Websocket,
  Protocol,
  JoinRefused,
  Document,  // the CRDT library's error; its text is the library's own
  Auth,
  TemporarilyUnavailable,
  ShutDown,
};

struct SyncError {
  SyncErrorKind kind = SyncErrorKind::Protocol;
  std::string detail;

  static SyncError websocket(std::string detail) { return {SyncErrorKind::Websocket, std::move(detail)}; }
  static SyncError protocol(std::string detail) { return {SyncErrorKind::Protocol, std::move(detail)}; }
  static SyncError join_refused(std::string detail) { return {SyncErrorKind::JoinRefused, std::move(detail)}; }
  static SyncError document(std::string detail) { return {SyncErrorKind::Document, std::move(detail)}; }
  static SyncError auth(std::string detail) { return {SyncErrorKind::Auth, std::move(detail)}; }
  static SyncError temporarily_unavailable(std::string detail) {
    return {SyncErrorKind::TemporarilyUnavailable, std::move(detail)};
  }
  static SyncError shut_down() { return {SyncErrorKind::ShutDown, {}}; }

  // "websocket: X", "protocol: X", "join refused: X", "auth: X",
  // "temporarily unavailable: X", a document error's own text, or
  // "client is shut down".
  std::string text() const;

  friend bool operator==(const SyncError&, const SyncError&) = default;
};

// What a room request makes of a failed access-token lookup: signed out is
// the auth kind with "signed out"; an unavailable token keeps the source's
// own detail (without the "access token" words of its own text).
SyncError room_error_from_token_error(const rpc::AccessTokenError& error);

}  // namespace tessarin::sync
