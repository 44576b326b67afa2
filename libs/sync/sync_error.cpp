/*
 * Each builder pairs an `ErrorKind` with a fixed text prefix, except `document_error`, which
 * passes its detail on unchanged, and `shut_down_error`, whose text is constant.
 */
#include "sync/sync_error.hpp"

namespace tessarin::sync {

Error websocket_error(std::string detail) { return Error(ErrorKind::Transport, "websocket: " + detail); }

Error protocol_error(std::string detail) { return Error(ErrorKind::Protocol, "protocol: " + detail); }

Error join_refused_error(std::string detail) { return Error(ErrorKind::Refused, "join refused: " + detail); }

Error document_error(std::string detail) { return Error(ErrorKind::Crdt, std::move(detail)); }

Error auth_error(std::string detail) { return Error(ErrorKind::Auth, "auth: " + detail); }

Error unavailable_error(std::string detail) {
  return Error(ErrorKind::Unavailable, "temporarily unavailable: " + detail);
}

Error shut_down_error() { return Error(ErrorKind::ShutDown, "client is shut down"); }

Error room_error_from_token_error(const rpc::AccessTokenError& error) {
  if (error.kind == rpc::AccessTokenErrorKind::SignedOut) return auth_error("signed out");
  // Whatever is not SignedOut ends up here, so a newly added token error kind would be reported as
  // temporary.
  return unavailable_error(error.detail);
}

}  // namespace tessarin::sync
