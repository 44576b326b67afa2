#pragma once
// The errors of the sync clients (chat rooms, the registry room and their HTTP
// fallbacks): base errors whose kind the callers branch on (retry when
// unavailable, ask for a sign-in on auth, give up on a refused join) and whose
// text names it. Pure functions, safe from any thread.

#include <string>

#include "base/error.hpp"
#include "rpc/error.hpp"

namespace tessarin::sync {

// "websocket: X", of the transport kind.
Error websocket_error(std::string detail);
// "protocol: X".
Error protocol_error(std::string detail);
// "join refused: X", of the refused kind.
Error join_refused_error(std::string detail);
// The CRDT library's error, its own text, of the crdt kind.
Error document_error(std::string detail);
// "auth: X".
Error auth_error(std::string detail);
// "temporarily unavailable: X", of the unavailable kind.
Error unavailable_error(std::string detail);
// "client is shut down".
Error shut_down_error();

// What a room request makes of a failed access-token lookup: signed out is
// the auth kind with "signed out"; an unavailable token keeps the source's
// own detail (without the "access token" words of its own text).
Error room_error_from_token_error(const rpc::AccessTokenError& error);

}  // namespace tessarin::sync
