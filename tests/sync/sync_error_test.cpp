/*
 * Pins the text and ErrorKind that each sync error factory gives its detail, and checks that
 * access token errors turn into the same room errors.
 */
#include "sync/sync_error.hpp"

#include <gtest/gtest.h>

namespace tessarin::sync {
namespace {

TEST(SyncError, TextsAndKindsOfEveryKind) {
  // document_error adds no prefix of its own: "decode error: " in its expected text is part of the
  // input. shut_down_error takes no detail.
  const struct {
    Error error;
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {websocket_error("connect timeout"), "websocket: connect timeout", ErrorKind::Transport},
      {protocol_error("chat2 handshake failed"), "protocol: chat2 handshake failed", ErrorKind::Protocol},
      {join_refused_error("forbidden"), "join refused: forbidden", ErrorKind::Refused},
      {document_error("decode error: truncated"), "decode error: truncated", ErrorKind::Crdt},
      {auth_error("signed out"), "auth: signed out", ErrorKind::Auth},
      {unavailable_error("refresh failed"), "temporarily unavailable: refresh failed", ErrorKind::Unavailable},
      {shut_down_error(), "client is shut down", ErrorKind::ShutDown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_TRUE(c.error.causes().empty()) << c.text;
  }
}

TEST(SyncError, FromAccessTokenErrors) {
  // Comparing with auth_error alone would still pass if that factory's wording changed, so the
  // next line pins the literal text as well.
  EXPECT_EQ(room_error_from_token_error(rpc::AccessTokenError::signed_out()), auth_error("signed out"));
  EXPECT_EQ(room_error_from_token_error(rpc::AccessTokenError::signed_out()).message(), "auth: signed out");
  // The detail is carried unchanged, without the "access token" words of the
  // token error's own text.
  const auto unavailable = rpc::AccessTokenError::unavailable("keychain locked");
  // The token error's own text has a longer prefix. Building the room error from it, not from the
  // bare detail, would repeat "temporarily unavailable".
  EXPECT_EQ(unavailable.text(), "access token temporarily unavailable: keychain locked");
  EXPECT_EQ(room_error_from_token_error(unavailable).message(), "temporarily unavailable: keychain locked");
  EXPECT_EQ(room_error_from_token_error(unavailable).kind(), ErrorKind::Unavailable);
}

}  // namespace
}  // namespace tessarin::sync
