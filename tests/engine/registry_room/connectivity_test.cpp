// The connectivity view: each open chat by id with its sync state, the
// registry room's state, and a sample equal to the last one waking no one.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/registry_room/connectivity.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::registry_room {
namespace {

TEST(Connectivity, ChatsAppearOnceAndAnEqualSampleWakesNoOne) {
  test::TempDir dir;
  auto store = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  ASSERT_TRUE(store);
  auto docs = dochost::DocHost::create(
      {.device_id = "dev-A", .docs = *store, .edge = dochost::EdgeSettings{"x"}, .clock = rt::system_clock()});
  ConnectivityView view(nullptr, docs, rt::Executor{}, rt::system_clock());
  auto watch = view.subscribe();
  EXPECT_EQ(json::write(json::to_value(watch.get())), R"({"state":"disabled","retryAtMs":0,"chats":[]})");
  ASSERT_TRUE(docs->open_chat("c2"));
  ASSERT_TRUE(docs->open_chat("c1"));
  EXPECT_TRUE(view.refresh());
  EXPECT_TRUE(watch.has_changed());
  (void)watch.get();
  EXPECT_FALSE(view.refresh());
  EXPECT_FALSE(watch.has_changed());
  // Without a room client a chat's sync state is "local".
  EXPECT_EQ(json::write(json::to_value(watch.get().chats)),
            R"([{"chatId":"c1","syncState":"local","connected":false,"deliveryLive":false,"pendingPushes":0},)"
            R"({"chatId":"c2","syncState":"local","connected":false,"deliveryLive":false,"pendingPushes":0}])");
}

TEST(Connectivity, ChatSyncState) {
  sync::ChatSyncStatus live;
  live.connected = true;
  EXPECT_EQ(chat_sync_state(false, live), "local");
  EXPECT_EQ(chat_sync_state(true, std::nullopt), "local");
  EXPECT_EQ(chat_sync_state(true, live), "synced");
  EXPECT_EQ(chat_sync_state(true, sync::ChatSyncStatus{}), "connecting");
}

}  // namespace
}  // namespace tessarin::engine::registry_room
