// `WatchDocMessages`, `FocusChat` and the queue's methods as the window uses them: a real
// WebSocket client on the engine's RPC server (the dispatcher over the
// method table the chat document host fills), following a chat whose
// document changes while it watches.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/dochost/doc_host_methods.hpp"
#include "engine/dochost/queue_methods.hpp"
#include "rpc/server.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

namespace websocket = boost::beast::websocket;
using testing::message;
using testing::text;

// The window's side: one connection with the bearer token.
class Window {
public:
  Window(std::uint16_t port, const std::string& token) : ws_(io_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }
  void send(const std::string& frame) { ws_.write(boost::asio::buffer(frame)); }
  json::Value read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    auto frame = json::parse(boost::beast::buffers_to_string(buffer.data()));
    EXPECT_TRUE(frame);
    return frame ? *frame : json::Value();
  }
  // The next item of call `id`, written out.
  std::string item(std::uint64_t id) {
    auto frame = read();
    EXPECT_EQ(frame.find("id")->as_uint(), id) << json::write(frame);
    const auto* item = frame.find("item");
    return item ? json::write(*item) : "no item: " + json::write(frame);
  }

private:
  boost::asio::io_context io_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

struct WatchOverRpc : ::testing::Test {
  testing::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<sync::DocsStore> store = *sync::DocsStore::open(dir.path());
  std::shared_ptr<DocHost> host = DocHost::create({.device_id = "dev-A",
                                                   .docs = store,
                                                   .edge = std::nullopt,
                                                   .registry = nullptr,
                                                   .standalone = 0,
                                                   .executor = runtime.executor(),
                                                   .clock = &rt::system_clock()});
  const std::string token = "window-token";
  rt::JoinHandle<void> server;
  std::uint16_t port = 0;

  WatchOverRpc() {
    dispatch::MethodTableBuilder table;
    EXPECT_TRUE(register_doc_host_methods(table, host));
    EXPECT_TRUE(register_queue_methods(table, host));
    auto service = dispatch::RpcService::create({.device_id = "dev-A",
                                                 .methods = std::move(table).freeze(),
                                                 .registry = nullptr,
                                                 .remote_peers = nullptr,
                                                 .device_room = nullptr,
                                                 .reset_voice_sessions = {}});
    auto listener = rpc::RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(listener);
    port = listener->port();
    server = rt::spawn(runtime.executor(), rpc::run_rpc_accept_loop(std::move(*listener),
                                                                    std::make_shared<const std::string>(token),
                                                                    service));
  }
  ~WatchOverRpc() override {
    server.abort();
    (void)rt::block_on(runtime, host->shutdown());
  }
};

constexpr std::string_view entry_m1 =
    R"({"id":"m1","role":"assistant","parts":[{"kind":"text","id":"t","text":"Hi"}],"createdAt":1,"deviceId":"dev"})";

TEST_F(WatchOverRpc, TheWindowSeesTheChatAndEveryChangeMadeToIt) {
  Window window(port, token);
  window.send(R"({"id":1,"method":"WatchDocMessages","params":{"chatId":"c1","openingTail":"yes"}})");
  EXPECT_EQ(window.item(1), R"({"reset":[],"contextUsage":null,"replayBaseline":{"entries":{}}})");

  auto chat = *host->open_chat("c1");
  testing::append(*chat->doc, message("m1", {text("t", "Hi")}));
  EXPECT_EQ(window.item(1), R"({"upsert":[{"after":null,"entry":)" + std::string(entry_m1) +
                                R"(}],"append":[],"remove":[],"count":1,"contextUsage":null})");

  // A reply streams in: its message appears, then its text grows.
  auto reply = *chat->doc->begin_message("m2", "dev", 2);
  EXPECT_TRUE(window.item(1).starts_with(R"({"upsert":[{"after":"m1","entry":{"id":"m2")"));
  ASSERT_TRUE(doc::write_message_parts(reply, {text("p", "Hel")}));
  EXPECT_TRUE(window.item(1).starts_with(R"({"upsert":[{"after":"m1","entry":{"id":"m2")"));
  ASSERT_TRUE(doc::write_message_parts(reply, {text("p", "Hello")}));
  EXPECT_EQ(window.item(1),
            R"({"upsert":[],"append":[{"entry":"m2","part":"p","text":"lo","len":5}],"remove":[],"count":2,)"
            R"("contextUsage":null})");
  // Only the context usage changed.
  ASSERT_TRUE(chat->doc->write_context_usage(900, 200000));
  EXPECT_EQ(window.item(1), R"({"upsert":[],"append":[],"remove":[],"count":2,)"
                            R"("contextUsage":{"tokens":900,"window":200000}})");

  // Focusing the chat answers {}.
  window.send(R"({"id":2,"method":"FocusChat","params":{"chatId":"c1"}})");
  auto focus = window.read();
  EXPECT_EQ(json::write(focus), R"({"id":2,"ok":{}})");
  EXPECT_EQ(chat->focus_seq, 1u);

  // The chat is deleted: its view closes and the stream ends.
  chat.reset();
  host->forget_chat("c1");
  EXPECT_EQ(json::write(window.read()), R"({"id":1,"done":true})");
}

TEST_F(WatchOverRpc, TheOpeningTailComesFirstThenTheWholeTranscript) {
  {
    auto chat = *host->open_chat("c1");
    testing::append(*chat->doc, message("m1", {text("t", "Hi")}));
  }
  Window window(port, token);
  window.send(R"({"id":7,"method":"WatchDocMessages","params":{"chatId":"c1","openingTail":true}})");
  EXPECT_EQ(window.item(7), R"({"reset":[)" + std::string(entry_m1) +
                                R"(],"contextUsage":null,"replayBaseline":{"entries":{"m1":{"t":2}}},)"
                                R"("historyPending":true})");
  EXPECT_EQ(window.item(7), R"({"reset":[)" + std::string(entry_m1) +
                                R"(],"contextUsage":null,"replayBaseline":{"entries":{"m1":{"t":2}}}})");
}

TEST_F(WatchOverRpc, AChatThatCannotBeOpenedFailsTheCallWithTheLoadsError) {
  ASSERT_TRUE(store->save_snapshot_at("broken", std::vector<std::uint8_t>{1, 2, 3}, 0, 2));
  Window window(port, token);
  for (auto tail : {"false", "true"}) {
    window.send(R"({"id":5,"method":"WatchDocMessages","params":{"chatId":"broken","openingTail":)" +
                std::string(tail) + "}}");
    auto frame = window.read();
    ASSERT_NE(frame.find("err"), nullptr) << json::write(frame);
    EXPECT_TRUE(frame.find("err")->as_string().starts_with("snapshot import failed: ")) << json::write(frame);
  }
}

TEST_F(WatchOverRpc, ParamsThatDoNotReadAreRefusedBeforeAnythingOpens) {
  Window window(port, token);
  window.send(R"({"id":3,"method":"WatchDocMessages","params":null})");
  EXPECT_EQ(json::write(window.read()),
            R"({"id":3,"err":"bad params: invalid type: null, expected struct ChatParams"})");
  window.send(R"({"id":4,"method":"FocusChat","params":["c1","extra"]})");
  EXPECT_EQ(json::write(window.read()),
            R"({"id":4,"err":"bad params: invalid length 2, expected fewer elements in array"})");
  EXPECT_EQ(host->open_count(), 0u);
}

// The frames of several calls, which the server may interleave: each read
// takes the next frame of one call and keeps the others for later.
class Calls {
public:
  explicit Calls(Window& window) : window_(window) {}
  json::Value next(std::uint64_t id) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->find("id")->as_uint() == id) {
        auto frame = std::move(*it);
        kept_.erase(it);
        return frame;
      }
    for (;;) {
      auto frame = window_.read();
      if (frame.find("id")->as_uint() == id) return frame;
      kept_.push_back(std::move(frame));
    }
  }
  std::string reply(std::uint64_t id) { return json::write(next(id)); }
  json::Value item(std::uint64_t id) {
    auto frame = next(id);
    EXPECT_NE(frame.find("item"), nullptr) << json::write(frame);
    return frame.find("item") ? *frame.find("item") : json::Value();
  }

private:
  Window& window_;
  std::vector<json::Value> kept_;
};

TEST_F(WatchOverRpc, TheWindowWatchesTheQueueItChanges) {
  Window window(port, token);
  Calls calls(window);
  window.send(R"({"id":1,"method":"WatchQueue","params":{"chatId":"c1"}})");
  EXPECT_EQ(json::write(calls.item(1)), R"({"items":[]})");

  window.send(R"({"id":2,"method":"QueueMessage","params":{"chatId":"c1","text":"first"}})");
  auto queued = calls.next(2);
  ASSERT_NE(queued.find("ok"), nullptr) << json::write(queued);
  const std::string id = queued.find("ok")->find("id")->as_string();
  // The watch hears of it once, with exactly the keys that are set.
  auto item = calls.item(1);
  const auto& entry = item.find("items")->as_array().at(0);
  EXPECT_EQ(entry.find("id")->as_string(), id);
  EXPECT_EQ(entry.find("text")->as_string(), "first");
  EXPECT_EQ(entry.find("issuedBy")->as_string(), "dev-A");
  EXPECT_EQ(entry.as_object().size(), 4u) << json::write(entry);

  window.send(R"({"id":3,"method":"QueueMessage","params":["c1","second",["/tmp/a.png"],true]})");
  const std::string second_id = calls.next(3).find("ok")->find("id")->as_string();
  auto both = calls.item(1);
  const auto& added = both.find("items")->as_array().at(1);
  EXPECT_EQ(json::write(*added.find("attachments")), R"(["/tmp/a.png"])");
  EXPECT_TRUE(added.find("holdForTurnEnd")->as_bool());

  // An edit that changes nothing wakes no watcher: the next item is the move.
  window.send(R"({"id":4,"method":"UpdateQueuedMessage","params":{"chatId":"c1","id":")" + id +
              R"(","text":"first"}})");
  EXPECT_EQ(calls.reply(4), R"({"id":4,"ok":{"changed":false}})");
  window.send(R"({"id":5,"method":"MoveQueuedMessage","params":{"chatId":"c1","id":")" + id + R"(","toIndex":9}})");
  EXPECT_EQ(calls.reply(5), R"({"id":5,"ok":{"changed":true}})");
  auto moved = calls.item(1);
  EXPECT_EQ(moved.find("items")->as_array().at(0).find("id")->as_string(), second_id);
  EXPECT_EQ(moved.find("items")->as_array().at(1).find("id")->as_string(), id);

  // An edit lease shows as the entry's gate.
  window.send(R"({"id":6,"method":"BeginQueuedMessageEdit","params":{"chatId":"c1","id":")" + id +
              R"(","editorDeviceId":"dev-W","editorInstanceId":"w1"}})");
  EXPECT_TRUE(calls.reply(6).starts_with(R"({"id":6,"ok":{"outcome":"acquired","leaseId":")"));
  EXPECT_NE(json::write(calls.item(1)).find(R"("deliveryGate":{"kind":"editing",)"), std::string::npos);

  window.send(R"({"id":7,"method":"RemoveQueuedMessage","params":{"chatId":"c1","id":")" + second_id + R"("}})");
  EXPECT_EQ(calls.reply(7), R"({"id":7,"ok":{"removed":true}})");
  EXPECT_EQ(calls.item(1).find("items")->as_array().size(), 1u);

  // Params that do not read are refused before anything changes.
  window.send(R"({"id":8,"method":"FinishQueuedMessageEdit","params":{"chatId":"c1","id":"x","leaseId":"l","action":"save"}})");
  EXPECT_EQ(calls.reply(8), R"({"id":8,"err":"bad params: unknown variant `save`, expected one of `commit`, )"
                            R"(`cancel`, `discard`, `releaseUnchanged`"})");
  window.send(R"({"id":9,"method":"QueueMessage","params":{"chatId":"c1","text":"   "}})");
  EXPECT_EQ(calls.reply(9), R"({"id":9,"err":"doc: schema: queued message text required"})");

  // The chat is deleted: the queue's watch ends.
  host->forget_chat("c1");
  EXPECT_EQ(calls.reply(1), R"({"id":1,"done":true})");
}

}  // namespace
}  // namespace tessarin::engine::dochost
