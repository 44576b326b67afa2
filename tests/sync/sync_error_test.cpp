#include "sync/sync_error.hpp"

#include <gtest/gtest.h>

namespace tessarin::sync {
namespace {

TEST(SyncError, TextsOfEveryKind) {
  const struct {
    SyncError error;
    const char* text;
  } cases[] = {
      {SyncError::websocket("connect timeout"), "websocket: connect timeout"},
      {SyncError::protocol("chat2 handshake failed"), "protocol: chat2 handshake failed"},
      {SyncError::join_refused("forbidden"), "join refused: forbidden"},
      {SyncError::document("decode error: truncated"), "decode error: truncated"},
      {SyncError::auth("signed out"), "auth: signed out"},
      {SyncError::temporarily_unavailable("refresh failed"), "temporarily unavailable: refresh failed"},
      {SyncError::shut_down(), "client is shut down"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(SyncError, FromAccessTokenErrors) {
  EXPECT_EQ(room_error_from_token_error(rpc::AccessTokenError::signed_out()), SyncError::auth("signed out"));
  EXPECT_EQ(room_error_from_token_error(rpc::AccessTokenError::signed_out()).text(), "auth: signed out");
  // The detail is carried unchanged, without the "access token" words of the
  // token error's own text.
  const auto unavailable = rpc::AccessTokenError::unavailable("keychain locked");
  EXPECT_EQ(unavailable.text(), "access token temporarily unavailable: keychain locked");
  EXPECT_EQ(room_error_from_token_error(unavailable).text(), "temporarily unavailable: keychain locked");
}

}  // namespace
}  // namespace tessarin::sync
