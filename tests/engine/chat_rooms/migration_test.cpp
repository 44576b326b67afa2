// Chats moving from the older generation to their rooms on this device:
// the cutover watch drops an idle older handle once the registry names the
// chat's room (and opens the chat again when this device hosts it), and the
// migration sweep opens this device's cold older chats one at a time.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/http/client.hpp"
#include "base/runtime/task.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/dochost/support.hpp"
#include "engine/support.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/snapshot_store.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/fixed_tokens.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

using namespace std::chrono_literals;

using test::eventually;

bool logged(std::string_view text, std::string_view chat) {
  for (const auto& line : test::LogCapture::instance().lines())
    if (line.find(text) != std::string::npos && line.find(chat) != std::string::npos) return true;
  return false;
}

// The sweep reports its picks at debug level; the capture's filter is set
// by its first use in the process.
const bool debug_capture = (test::LogCapture::instance("debug"), true);

struct Migration : ::testing::Test {
  Migration() { test::LogCapture::instance().clear(); }
  test::FakeSync fake;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  http::Client http{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
  std::shared_ptr<test::FixedTokens> tokens = std::make_shared<test::FixedTokens>("room-token");
  engine::testing::TempDir dir;
  engine::testing::TempDir registry_dir;
  std::shared_ptr<dochost::testing::FakeRegistry> registry = std::make_shared<dochost::testing::FakeRegistry>();
  std::shared_ptr<sync::DocsStore> store;
  std::shared_ptr<workspace::WorkspaceHost> workspace;
  std::shared_ptr<dochost::DocHost> host;
  std::shared_ptr<ChatRooms> rooms;

  // This device is "dev-a". `before_rooms` runs once the hosts are up and
  // before the chat rooms start.
  void start(const std::function<void()>& before_rooms = {}) {
    store = *sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    workspace::WorkspaceHostOptions o{.clock = rt::system_clock()};
    o.device_id = "dev-a";
    o.device_name = "dev-a";
    o.platform = "linux";
    o.registry_scope = "local";
    o.local_only = true;
    o.engine_version = "0.4.0";
    o.executor = runtime.executor();
    auto loaded = workspace::load_workspace_host(std::make_shared<workspace::FileSnapshotStore>(registry_dir.path()), o);
    ASSERT_TRUE(loaded) << loaded.error().message();
    workspace = *loaded;
    host = dochost::DocHost::create({.device_id = "dev-a",
                                     .docs = store,
                                     .edge = dochost::EdgeSettings{fake.base()},
                                     .registry = registry,
                                     .standalone = 0u,
                                     .executor = runtime.executor(),
                                     .clock = rt::system_clock(),
                                     .sessions = nullptr,
                                     .uploads = nullptr});
    rooms = ChatRooms::create(host, ChatRoomsOptions{.base_url = fake.base(),
                                                     .tokens = tokens,
                                                     .http = &http,
                                                     .registry = registry,
                                                     .workspace = workspace,
                                                     .sweep_period = 50ms});
    if (before_rooms) before_rooms();
    rooms->start();
  }
  // The chat's row in both registries: the workspace host's (what the
  // cutover watch and the sweep read) and the document host's.
  void row(const std::string& id, const std::string& device, std::optional<std::uint32_t> room_gen) {
    registry->set(id, room_gen, device);
    workspace->write([&](registry::RegistryDoc& doc) {
      registry::FieldMap fields{{"id", json::Value(id)}, {"deviceId", json::Value(device)}};
      if (room_gen) fields.emplace("roomGen", json::Value(static_cast<std::int64_t>(*room_gen)));
      doc.queue_row_op("chats", id, registry::RowOpKind::Upsert, std::move(fields));
    });
  }
  std::shared_ptr<dochost::OpenChat> open_entry(std::string_view id) {
    for (const auto& chat : host->open_chats())
      if (chat->chat_id == id) return chat;
    return nullptr;
  }

  void TearDown() override {
    if (rooms) rt::block_on(runtime, rooms->shutdown());
    if (host) rt::block_on(runtime, host->shutdown());
    http.shutdown();
  }
};

TEST_F(Migration, TheCutoverDropsIdleOlderHandlesAndReopensOnlyTheChatsHostedHere) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Two older chats open here: one this device hosts, one another device
  // hosts; a third is held by a caller while its room is named.
  row("mine", "dev-a", std::nullopt);
  row("theirs", "dev-b", std::nullopt);
  row("busy", "dev-b", std::nullopt);
  std::weak_ptr<dochost::OpenChat> mine, theirs;
  {
    auto m = host->open_chat("mine");
    auto t = host->open_chat("theirs");
    ASSERT_TRUE(m && t);
    ASSERT_LT((*m)->room_gen, 2u);
    ASSERT_LT((*t)->room_gen, 2u);
    mine = *m;
    theirs = *t;
  }
  auto busy = host->open_chat("busy");
  ASSERT_TRUE(busy);
  auto held = (*busy)->doc;  // a caller still works on the document

  row("mine", "dev-a", 2u);
  row("theirs", "dev-b", 2u);
  row("busy", "dev-b", 2u);

  ASSERT_TRUE(eventually([&] { return logged("s2 handle dropped on chat2 cutover", "theirs"); }));
  ASSERT_TRUE(eventually([&] { return logged("reopened as chat2 after cutover drop", "mine"); }));
  auto t = theirs.lock();
  EXPECT_TRUE(!t || t->stale.load()) << "the older handle is no longer served";
  EXPECT_FALSE(logged("reopened as chat2 after cutover drop", "theirs")) << "another device hosts it";
  // The reopen is logged as it starts; the new handle follows.
  ASSERT_TRUE(eventually([&] {
    auto reopened = host->open_chat("mine");
    return reopened && (*reopened)->room_gen == 2u && !(*reopened)->stale.load();
  })) << "the chat hosted here is served again from its room";

  // The held chat keeps its handle: dropping it would leave its caller
  // writing into a document nobody serves.
  EXPECT_FALSE((*busy)->stale.load());
  EXPECT_FALSE(logged("s2 handle dropped on chat2 cutover", "busy"));
}

TEST_F(Migration, AHandleHeldAtTheCutoverIsDroppedOnceItsHolderLetsGo) {
  ASSERT_NO_FATAL_FAILURE(start());
  row("briefly", "dev-b", std::nullopt);
  row("marker", "dev-b", std::nullopt);
  std::weak_ptr<dochost::OpenChat> briefly;
  auto held = [&] {
    auto b = host->open_chat("briefly");
    EXPECT_TRUE(b);
    briefly = *b;
    return (*b)->doc;  // a caller works on the document as the room is named
  }();
  ASSERT_TRUE(host->open_chat("marker"));

  row("briefly", "dev-b", 2u);
  row("marker", "dev-b", 2u);
  // The marker's drop comes after the cutover looked at the held chat.
  ASSERT_TRUE(eventually([&] { return logged("s2 handle dropped on chat2 cutover", "marker"); }));
  EXPECT_FALSE(logged("s2 handle dropped on chat2 cutover", "briefly"));

  // No registry change follows the release: the watch still lets it go.
  held.reset();
  EXPECT_TRUE(eventually([&] { return logged("s2 handle dropped on chat2 cutover", "briefly"); }, 10s));
  auto b = briefly.lock();
  EXPECT_TRUE(!b || b->stale.load());
}

TEST_F(Migration, AChatMovedBeforeTheWatchStartedIsCutOverToo) {
  std::weak_ptr<dochost::OpenChat> early;
  ASSERT_NO_FATAL_FAILURE(start([&] {
    row("early", "dev-b", std::nullopt);
    auto e = host->open_chat("early");
    ASSERT_TRUE(e);
    early = *e;
    row("early", "dev-b", 2u);
    // The registry shows the room before the watch subscribes.
    ASSERT_TRUE(eventually([&] {
      auto list = workspace->watch_chats().get();
      if (!list) return false;
      for (const auto& r : *list)
        if (r.id == "early" && r.room_gen == 2u) return true;
      return false;
    }));
  }));
  EXPECT_TRUE(eventually([&] { return logged("s2 handle dropped on chat2 cutover", "early"); }, 10s));
  auto e = early.lock();
  EXPECT_TRUE(!e || e->stale.load());
}

std::size_t count_logged(std::string_view text, std::string_view chat) {
  std::size_t n = 0;
  for (const auto& line : test::LogCapture::instance().lines())
    if (line.find(text) != std::string::npos && line.find(chat) != std::string::npos) ++n;
  return n;
}

TEST_F(Migration, TheSweepOpensThisDevicesColdOlderChatsEachOnceInAWhile) {
  ASSERT_NO_FATAL_FAILURE(start());
  row("cold-1", "dev-a", std::nullopt);
  row("cold-2", "dev-a", std::nullopt);
  row("moved", "dev-a", 2u);
  row("elsewhere", "dev-b", std::nullopt);

  constexpr std::string_view opening = "migration sweep: opening cold s2 chat to seed";
  ASSERT_TRUE(eventually([&] { return logged(opening, "cold-1") && logged(opening, "cold-2"); }));
  EXPECT_TRUE(eventually([&] { return open_entry("cold-1") && open_entry("cold-2"); }));
  // Many periods later each was taken once: a chat is tried again only
  // after ten minutes.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count_logged(opening, "cold-1"), 1u);
  EXPECT_EQ(count_logged(opening, "cold-2"), 1u);
  EXPECT_FALSE(logged("migration sweep", "elsewhere")) << "another device hosts it";
  EXPECT_FALSE(logged("migration sweep", "moved")) << "already in its room";
  EXPECT_EQ(open_entry("elsewhere"), nullptr);
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
