// The registry HTTP fallback: its addresses from the room's WebSocket
// address, and the client keeping rows moving by HTTP while the room
// refuses its socket, through 5xx answers.
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "sync/registry/client.hpp"
#include "sync/registry/frames.hpp"
#include "sync/registry/http_fallback.hpp"

namespace tessarin::sync::registry_room {
namespace {

using namespace std::chrono_literals;

// The address changes in three places: wss becomes https and ws becomes http, the last path part
// "ws" becomes the leaf, and the token moves out of the query into its own field.
TEST(RegistryHttpUrl, TheAddressKeepsItsQueryButNotTheToken) {
  struct Case {
    std::string room, leaf, url;
    std::optional<std::string> token;
  };
  // The second case has no query, so the result has no question mark and no token. In the third
  // the token is percent-decoded, a%26b to a&b, and taking it from the end leaves no stray
  // ampersand behind device=d.
  const std::vector<Case> cases = {
      {"wss://sync.example/registry/o1/ws?token=T&v=2", "rows", "https://sync.example/registry/o1/rows?v=2", "T"},
      {"ws://127.0.0.1:9/registry/o1/ws", "push", "http://127.0.0.1:9/registry/o1/push", std::nullopt},
      {"ws://h/registry/o1/ws?device=d&token=a%26b", "push", "http://h/registry/o1/push?device=d", "a&b"},
  };
  for (const auto& c : cases) {
    auto got = registry_http_url(c.room, c.leaf);
    ASSERT_TRUE(got) << c.room;
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->token, c.token) << c.room;
  }
  auto bad = registry_http_url("wss://sync.example/registry/o1/socket?token=T", "rows");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ws url without /ws leaf");
}

// The client runs on the runtime's executor, so it is declared after the runtime and destroyed
// before it. The document belongs to the test's thread and the registry client's tasks at once, so
// it is touched only under the mutex once a client has joined.
struct Fallback : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  test::FakeSync fake;
  http::Client client{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
  std::mutex mutex;
  registry::RegistryDoc doc{"A", rt::system_clock()};
  // This body runs before any member is destroyed, so the client shuts down while its executor
  // still exists.
  ~Fallback() override { client.shutdown(); }

  std::string room_url() const { return fake.registry_url("o1") + "?token=Tk&device=A"; }
  // The fallback keeps a plain pointer to the fixture's client and must not be used after the
  // fixture is gone. The address is captured by value, since the local ends with this call.
  std::shared_ptr<RegistryHttpFallback> fallback() {
    auto url = room_url();
    return std::make_shared<RegistryHttpFallback>([url]() -> rt::Awaitable<Result<std::string>> { co_return url; },
                                                  &client);
  }
  // The return type is plain auto, so the result is copied out and no reference into the document
  // outlives the lock. The mutex is not recursive: f must not call locked again or enter the
  // replica callback.
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    return f(doc);
  }
};

TEST_F(Fallback, PushAndPullCarryTheSocketsFramesWithABearerHeader) {
  auto http = fallback();
  PendingBatch batch{.batch = "b-1", .ops = {RowOp{.kind = "chats", .id = "c1", .op = registry::RowOpKind::Upsert,
                                                    .set = proto::FieldMap{{"title", json::Value("t")}}, .hlc = "h1",
                                                    .clocks = {}}},
                     .in_flight = false};
  auto ack = rt::block_on(runtime, http->push(push_frame(batch)));
  ASSERT_TRUE(ack) << ack.error().message();
  // The HTTP answer is the same frame text a socket would bring, so the same reader takes it.
  auto frame = read_server_frame(*ack);
  ASSERT_TRUE(frame && std::holds_alternative<server::Ack>(*frame)) << *ack;
  // Pulling from 0 asks for everything, so the state must hold the one row just pushed.
  auto rows = rt::block_on(runtime, http->pull(0));
  ASSERT_TRUE(rows);
  auto state = read_server_frame(*rows);
  ASSERT_TRUE(state && std::holds_alternative<server::State>(*state)) << *rows;
  EXPECT_EQ(std::get<server::State>(*state).rows.size(), 1u);
  const auto seen = fake.http_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/registry/o1/push?device=A");
  EXPECT_EQ(seen[1].target, "/registry/o1/rows?device=A&since=0&beat=1");
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer Tk");
    // The token travels in the header alone; its text must not show up in the request's path or
    // query.
    EXPECT_EQ(s.target.find("Tk"), std::string::npos);
  }
  // An HTTP refusal comes back as an error that names the status, not as text for the frame
  // reader.
  fake.answer_status("/registry/o1/push", 401);
  auto refused = rt::block_on(runtime, http->push(push_frame(batch)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "registry push http 401");
}

TEST_F(Fallback, WhileTheSocketIsRefusedRowsMoveByHttpThrough5xx) {
  test::LogCapture::instance("debug");
  // Dials are refused before the join, so no early socket can carry the row and hide a broken
  // fallback.
  fake.refuse_dials(true);
  fake.answer_status("/registry/o1/push", 503, 2);
  locked([](registry::RegistryDoc& d) {
    d.queue_row_op("chats", "c1", registry::RowOpKind::Upsert, {{"title", json::Value("by http")}});
    return 0;
  });
  // The replica callback takes the same mutex as locked, which keeps the client's changes and the
  // test's reads of the document apart.
  RegistryClientOptions options{
      .device = "A",
      .replica = [this](const std::function<void(registry::RegistryDoc&)>& f) {
        std::lock_guard lock(mutex);
        f(doc);
      },
      .connect = [this]() -> rt::Awaitable<Result<RoomConnection>> {
        const auto url = room_url();
        DialAddress address = [url]() -> rt::Awaitable<Result<std::string>> { co_return url; };
        auto connected = co_await connect_registry_socket(std::move(address), rt::system_clock());
        co_return connected;
      },
      .executor = runtime.executor(),
      .clock = rt::system_clock(),
      .times = {},
      .http = fallback()};
  auto joined = rt::block_on(runtime, RegistryClient::join(std::move(options)));
  ASSERT_TRUE(joined) << "with a fallback the join answers at once";
  auto client = *joined;
  // Both conditions are needed: the room has the row before the client has handled the ack, so
  // waiting for the row alone could end while the batch is still pending.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until &&
         !(fake.registry_rows("o1").size() == 1 && locked([](registry::RegistryDoc& d) { return d.pending().empty(); })))
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake.registry_rows("o1").size(), 1u);
  EXPECT_TRUE(locked([](registry::RegistryDoc& d) { return d.pending().empty(); }));
  // Moving rows by HTTP does not count as connected; the flag stands for the socket.
  EXPECT_FALSE(client->status().connected.load());
  // The socket comes back and takes over.
  fake.refuse_dials(false);
  const auto back = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < back && !client->status().connected.load())
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(client->status().connected.load());
  // The client is closed before the test ends, because its callbacks use the fixture through this.
  rt::block_on(runtime, client->close());
}

}  // namespace
}  // namespace tessarin::sync::registry_room
