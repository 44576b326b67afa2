#include "sync/sync_error.hpp"

namespace tessarin::sync {

std::string SyncError::text() const {
  switch (kind) {
    case SyncErrorKind::Websocket: return "websocket: " + detail;
    case SyncErrorKind::Protocol: return "protocol: " + detail;
    case SyncErrorKind::JoinRefused: return "join refused: " + detail;
    case SyncErrorKind::Document: return detail;
    case SyncErrorKind::Auth: return "auth: " + detail;
    case SyncErrorKind::TemporarilyUnavailable: return "temporarily unavailable: " + detail;
    case SyncErrorKind::ShutDown: return "client is shut down";
  }
  return detail;
}

SyncError room_error_from_token_error(const rpc::AccessTokenError& error) {
  if (error.kind == rpc::AccessTokenErrorKind::SignedOut) return SyncError::auth("signed out");
  return SyncError::temporarily_unavailable(error.detail);
}

}  // namespace tessarin::sync
