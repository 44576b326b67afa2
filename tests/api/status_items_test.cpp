// Items of the watches over the engine's own state: transfers, the
// self-updater's status, connectivity and the sign-in state.
#include <gtest/gtest.h>

#include <string>

#include "api/watch_items/status_items.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {
namespace {

using testing::reply_text;
using Case = testing::ReplyCase;

TEST(StatusItems, TransfersAndUpdateStatus) {
  const Case cases[] = {
      {reply_text(std::vector<TransferEntry>{{.upload_id = "u", .file_name = "a b.txt", .done = 0, .total = 10}}),
       R"([{"uploadId":"u","fileName":"a b.txt","done":0,"total":10}])"},
      {reply_text(std::vector<TransferEntry>{}), "[]"},
      {reply_text(UpdateStatus{.current_version = "0.4.0"}), R"({"currentVersion":"0.4.0","updateAvailable":false})"},
      {reply_text(UpdateStatus{.current_version = "0.4.0",
                               .latest_version = "0.5.0",
                               .update_available = true,
                               .checked_at = 1700000000000,
                               .error = "feed unreachable"}),
       R"({"currentVersion":"0.4.0","latestVersion":"0.5.0","updateAvailable":true,"checkedAt":1700000000000,"error":"feed unreachable"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(StatusItems, Connectivity) {
  const Case cases[] = {
      // State value 0 and sync state value 0; retryAtMs always, lastFailure only when there is one.
      {reply_text(Connectivity{}), R"({"state":"disabled","retryAtMs":0,"chats":[]})"},
      {reply_text(Connectivity{.state = ConnectivityState::Reconnecting,
                               .retry_at_ms = 1234,
                               .last_failure = "dns",
                               .chats = {{.chat_id = "c"},
                                         {.chat_id = "d",
                                          .sync_state = ChatSyncState::StorageError,
                                          .connected = true,
                                          .delivery_live = true,
                                          .pending_pushes = 3}}}),
       R"({"state":"reconnecting","retryAtMs":1234,"lastFailure":"dns","chats":[)"
       R"({"chatId":"c","syncState":"local","connected":false,"deliveryLive":false,"pendingPushes":0},)"
       R"({"chatId":"d","syncState":"storageError","connected":true,"deliveryLive":true,"pendingPushes":3}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  std::string states;
  for (int i = 0; i < 4; ++i) states += reply_text(static_cast<ConnectivityState>(i));
  EXPECT_EQ(states, R"("disabled""offline""reconnecting""connected")");
  std::string sync;
  for (int i = 0; i < 7; ++i) sync += reply_text(static_cast<ChatSyncState>(i));
  EXPECT_EQ(sync, R"("local""waiting""connecting""synced""offline""storageError""unknown")");
}

TEST(StatusItems, SignInState) {
  const SignInUser user{.id = "u1", .email = "a@b.c"};
  const Case cases[] = {
      {reply_text(SignInState{sign_in::SignedOut{}}), R"({"state":"signedOut"})"},
      {reply_text(SignInState{sign_in::NeedsOrganization{user}}),
       R"({"state":"needsOrganization","user":{"id":"u1","email":"a@b.c","name":null}})"},
      {reply_text(SignInState{sign_in::SignedIn{user}}),
       R"({"state":"signedIn","user":{"id":"u1","email":"a@b.c","name":null},"orgId":null})"},
      {reply_text(SignInState{sign_in::SignedIn{{.id = "u1", .email = "a@b.c", .name = "Ada"}, "o1"}}),
       R"({"state":"signedIn","user":{"id":"u1","email":"a@b.c","name":"Ada"},"orgId":"o1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  // The MCP bridge reads the state back.
  const SignInState in{sign_in::SignedIn{{.id = "u1", .email = "a@b.c", .name = "Ada"}, std::nullopt}};
  auto back = json::read<SignInState>(std::string_view(reply_text(in)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, in);
}

}  // namespace
}  // namespace tessarin::api
