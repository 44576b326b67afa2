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
#include "support/rpc_client.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

namespace websocket = boost::beast::websocket;
using testing::message;
using testing::text;

// The window's side: one connection with the bearer token.
class Window {
public:
  // Connects and shakes hands synchronously, so a constructed window is ready to send. The
  // decorator has to be set before the handshake, because the token travels as a header of the
  // upgrade request.
  Window(std::uint16_t port, const std::string& token) : ws_(io_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }
  void send(const std::string& frame) { ws_.write(boost::asio::buffer(frame)); }
  // Blocks until one whole message has arrived, so a test calls it only when a frame is due. Text
  // that is not JSON is recorded as a failure and read as a null value.
  json::Value read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    auto frame = json::parse(boost::beast::buffers_to_string(buffer.data()));
    EXPECT_TRUE(frame);
    return frame ? *frame : json::Value();
  }
  // The next item of call `id`, written out.
  std::string item(std::uint64_t id) {
    // Takes the very next frame instead of searching for the call's, so a frame of another call
    // arriving in between fails the check.
    auto frame = read();
    EXPECT_EQ(frame.find("id")->as_uint(), id) << json::write(frame);
    const auto* item = frame.find("item");
    // A frame without an item, such as an error or the end of the stream, comes back as text no
    // expected item equals, and the failed comparison then prints it.
    return item ? json::write(*item) : "no item: " + json::write(frame);
  }

private:
  // Declared before the stream, which is constructed on it: members are initialised in declaration
  // order and destroyed in reverse.
  boost::asio::io_context io_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Runs a document host and an RPC server in the test's own process, so a test can change a chat
// directly through the host and see over the socket what a watcher is told. Member order matters:
// the store lives in the directory, and the host uses the store and the runtime's executor.
struct WatchOverRpc : ::testing::Test {
  testing::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<sync::DocsStore> store = *sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  std::shared_ptr<DocHost> host = DocHost::create({.device_id = "dev-A",
                                                   .docs = store,
                                                   .edge = std::nullopt,
                                                   .registry = nullptr,
                                                   .standalone = 0,
                                                   .executor = runtime.executor(),
                                                   .clock = rt::system_clock()});
  const std::string token = "window-token";
  rt::JoinHandle<void> server;
  std::uint16_t port = 0;

  WatchOverRpc() {
    dispatch::MethodTableBuilder table;
    // Both sets of methods have to be registered before the table is frozen into the service
    // below.
    EXPECT_TRUE(register_doc_host_methods(table, host));
    EXPECT_TRUE(register_queue_methods(table, host));
    auto service = dispatch::RpcService::create({.device_id = "dev-A",
                                                 .methods = std::move(table).freeze(),
                                                 .registry = nullptr,
                                                 .remote_peers = nullptr,
                                                 .device_room = nullptr,
                                                 .reset_voice_sessions = {},
                                                 .clock = rt::system_clock()});
    // Port 0 lets the system pick a free one. The chosen port is read before the listener is moved
    // into the accept loop.
    auto listener = rpc::RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(listener);
    port = listener->port();
    server = rt::spawn(runtime.executor(), rpc::run_rpc_accept_loop(std::move(*listener),
                                                                    std::make_shared<const std::string>(token),
                                                                    service, rt::system_clock()));
  }
  ~WatchOverRpc() override {
    // The accept loop is stopped first, then the host's shutdown is waited for. This body runs
    // before any member is destroyed, so the runtime is still there to carry the shutdown out.
    server.abort();
    (void)rt::block_on(runtime, host->shutdown());
  }
};

// The form message m1 takes in items. The tests compare it as text, so the order of its keys
// counts too.
constexpr std::string_view entry_m1 =
    R"({"id":"m1","role":"assistant","parts":[{"kind":"text","id":"t","text":"Hi"}],"createdAt":1,"deviceId":"dev"})";

TEST_F(WatchOverRpc, TheWindowSeesTheChatAndEveryChangeMadeToIt) {
  Window window(port, token);
  // A string is no boolean true: the answer is a single reset without the historyPending mark that
  // a real true brings in the next test.
  window.send(R"({"id":1,"method":"WatchDocMessages","params":{"chatId":"c1","openingTail":"yes"}})");
  // The opening item is read before the chat is touched, so the message appended next has to
  // arrive as an upsert and cannot already be part of the reset.
  EXPECT_EQ(window.item(1), R"({"reset":[],"contextUsage":null,"replayBaseline":{"entries":{}}})");

  auto chat = *host->open_chat("c1");
  testing::append(*chat->doc, message("m1", {text("t", "Hi")}));
  // A null "after" places the entry at the head of the transcript, and "count" is the number of
  // messages after the change.
  EXPECT_EQ(window.item(1), R"({"upsert":[{"after":null,"entry":)" + std::string(entry_m1) +
                                R"(}],"append":[],"remove":[],"count":1,"contextUsage":null})");

  // A reply streams in: its message appears, then its text grows.
  auto reply = *chat->doc->begin_message("m2", "dev", 2);
  EXPECT_TRUE(window.item(1).starts_with(R"({"upsert":[{"after":"m1","entry":{"id":"m2")"));
  ASSERT_TRUE(doc::write_message_parts(reply, {text("p", "Hel")}));
  // The part p is new to the message, so the whole entry is sent again, still placed after m1.
  EXPECT_TRUE(window.item(1).starts_with(R"({"upsert":[{"after":"m1","entry":{"id":"m2")"));
  ASSERT_TRUE(doc::write_message_parts(reply, {text("p", "Hello")}));
  // Growth of a known part sends just the added text: from "Hel" to "Hello" that is "lo", and
  // "len" is the part's full length afterwards, 5.
  EXPECT_EQ(window.item(1),
            R"({"upsert":[],"append":[{"entry":"m2","part":"p","text":"lo","len":5}],"remove":[],"count":2,)"
            R"("contextUsage":null})");
  // Only the context usage changed.
  ASSERT_TRUE(chat->doc->write_context_usage(900, 200000));
  EXPECT_EQ(window.item(1), R"({"upsert":[],"append":[],"remove":[],"count":2,)"
                            R"("contextUsage":{"tokens":900,"window":200000}})");

  // Focusing the chat answers {}.
  window.send(R"({"id":2,"method":"FocusChat","params":{"chatId":"c1"}})");
  // Read as a raw frame, since a plain answer carries "ok" where the watch carries "item".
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
    // The message is written and the test's handle dropped before anything watches, so the text is
    // already in the first item.
    auto chat = *host->open_chat("c1");
    testing::append(*chat->doc, message("m1", {text("t", "Hi")}));
  }
  Window window(port, token);
  window.send(R"({"id":7,"method":"WatchDocMessages","params":{"chatId":"c1","openingTail":true}})");
  // The baseline gives the length of each part's text already sent: "Hi" makes 2 for part t of m1.
  // The historyPending mark announces that another reset follows.
  EXPECT_EQ(window.item(7), R"({"reset":[)" + std::string(entry_m1) +
                                R"(],"contextUsage":null,"replayBaseline":{"entries":{"m1":{"t":2}}},)"
                                R"("historyPending":true})");
  // The second reset replaces the first. With one message both hold the same entry, and the
  // missing mark is what tells them apart.
  EXPECT_EQ(window.item(7), R"({"reset":[)" + std::string(entry_m1) +
                                R"(],"contextUsage":null,"replayBaseline":{"entries":{"m1":{"t":2}}}})");
}

TEST_F(WatchOverRpc, AChatThatCannotBeOpenedFailsTheCallWithTheLoadsError) {
  // Three bytes that are no snapshot: storing them succeeds, and the failure comes when the chat
  // is loaded.
  ASSERT_TRUE(store->save_snapshot_at("broken", std::vector<std::uint8_t>{1, 2, 3}, 0, 2));
  Window window(port, token);
  // Both ways of opening have to report the failure. The id 5 can be used again because the error
  // ended the first call.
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
  // Params may also come as an array in field order, but this method has room for one element, so
  // the second is refused.
  window.send(R"({"id":4,"method":"FocusChat","params":["c1","extra"]})");
  EXPECT_EQ(json::write(window.read()),
            R"({"id":4,"err":"bad params: invalid length 2, expected fewer elements in array"})");
  // Neither refused call got as far as opening a chat.
  EXPECT_EQ(host->open_count(), 0u);
}

TEST_F(WatchOverRpc, TheWindowWatchesTheQueueItChanges) {
  // Answers and watch items share one connection here, so this client fetches them by call id
  // instead of in order of arrival.
  test::RpcClient window(port, token);
  window.send(1, "WatchQueue", R"({"chatId":"c1"})");
  EXPECT_EQ(json::write(window.next_item(1)), R"({"items":[]})");

  auto queued = json::parse(window.call(2, "QueueMessage", R"({"chatId":"c1","text":"first"})"));
  ASSERT_TRUE(queued && queued->find("id"));
  const std::string id = queued->find("id")->as_string();
  // The watch hears of it once, with exactly the keys that are set.
  auto item = window.next_item(1);
  const auto& entry = item.find("items")->as_array().at(0);
  EXPECT_EQ(entry.find("id")->as_string(), id);
  EXPECT_EQ(entry.find("text")->as_string(), "first");
  // The request named no issuer; the entry carries the host's own device id.
  EXPECT_EQ(entry.find("issuedBy")->as_string(), "dev-A");
  EXPECT_EQ(entry.as_object().size(), 4u) << json::write(entry);

  // The array form, in order: chat, text, attachments, holdForTurnEnd.
  auto second = json::parse(window.call(3, "QueueMessage", R"(["c1","second",["/tmp/a.png"],true])"));
  const std::string second_id = second->find("id")->as_string();
  auto both = window.next_item(1);
  const auto& added = both.find("items")->as_array().at(1);
  EXPECT_EQ(json::write(*added.find("attachments")), R"(["/tmp/a.png"])");
  EXPECT_TRUE(added.find("holdForTurnEnd")->as_bool());

  // An edit that changes nothing wakes no watcher: the next item is the move.
  EXPECT_EQ(window.call(4, "UpdateQueuedMessage", R"({"chatId":"c1","id":")" + id + R"(","text":"first"})"),
            R"({"changed":false})");
  // An index past the end is accepted and means the last place: with two entries, 9 turns first,
  // second into second, first.
  EXPECT_EQ(window.call(5, "MoveQueuedMessage", R"({"chatId":"c1","id":")" + id + R"(","toIndex":9})"),
            R"({"changed":true})");
  // Had the edit above woken the watch, its item would be read here with the old order and both
  // checks would fail.
  auto moved = window.next_item(1);
  EXPECT_EQ(moved.find("items")->as_array().at(0).find("id")->as_string(), second_id);
  EXPECT_EQ(moved.find("items")->as_array().at(1).find("id")->as_string(), id);

  // An edit lease shows as the entry's gate.
  EXPECT_TRUE(window
                  .call(6, "BeginQueuedMessageEdit",
                        R"({"chatId":"c1","id":")" + id + R"(","editorDeviceId":"dev-W","editorInstanceId":"w1"})")
                  .starts_with(R"({"outcome":"acquired","leaseId":")"));
  EXPECT_NE(json::write(window.next_item(1)).find(R"("deliveryGate":{"kind":"editing",)"), std::string::npos);

  EXPECT_EQ(window.call(7, "RemoveQueuedMessage", R"({"chatId":"c1","id":")" + second_id + R"("})"),
            R"({"removed":true})");
  EXPECT_EQ(window.next_item(1).find("items")->as_array().size(), 1u);

  // Params that do not read are refused before anything changes.
  EXPECT_EQ(window.call(8, "FinishQueuedMessageEdit", R"({"chatId":"c1","id":"x","leaseId":"l","action":"save"})"),
            R"(err: "bad params: unknown variant `save`, expected one of `commit`, `cancel`, `discard`, )"
            R"(`releaseUnchanged`")");
  // Blank text reads well as params, so this refusal comes from the document and has its prefix
  // instead of "bad params".
  EXPECT_EQ(window.call(9, "QueueMessage", R"({"chatId":"c1","text":"   "})"),
            R"(err: "doc: schema: queued message text required")");

  // The chat is deleted (its lease still running): the queue's watch ends.
  host->forget_chat("c1");
  auto done = window.read();
  ASSERT_TRUE(done);
  EXPECT_EQ(json::write(*done), R"({"id":1,"done":true})");
}

}  // namespace
}  // namespace tessarin::engine::dochost
