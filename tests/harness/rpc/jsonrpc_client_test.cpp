/*
 * Drives JsonRpcClient over two real pipes while each client test plays the child process at the
 * far ends. with_client builds a Session, wires the pipes, runs the test body as a coroutine, then
 * closes the child's output and drains the incoming channel. Bodies send requests through the
 * client, exchange raw lines through the peer, and await replies or queued messages. Replies are
 * written by hand with fixed ids, so they depend on the order of the send_request calls before
 * them. The last test needs no client and checks lookups of string fields in JSON values.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/lines/lossy_lines.hpp"
#include "harness/rpc/jsonrpc_client.hpp"
#include "base/runtime/task.hpp"
#include "harness/support/run.hpp"

// GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
// delete for a mismatched pair when the frame's creation is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessarin::harness {
namespace {

namespace asio = boost::asio;

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(cond)                   \
  do {                                    \
    if (!(cond)) {                        \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                          \
    }                                     \
  } while (0)

// The test plays the agent child on the other ends of the two pipes.
struct Peer {
  fs::UniqueFd to_client;  // the child's standard output
  std::optional<LossyLines> from_client;  // the child's standard input
  // The newline ends the message, so callers pass exactly one line without it. ASSERT_EQ returns
  // from this function only: after a short write the failure is recorded and the test body carries
  // on.
  void write(std::string_view line) {
    std::string text(line);
    text += '\n';
    ASSERT_EQ(::write(to_client.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // A failed read and an absent line both come back as "<closed>", so a comparison with an
  // expected message fails with readable text instead of dereferencing nothing.
  asio::awaitable<std::string> read() {
    auto line = co_await from_client->next_line();
    co_return line && *line ? **line : std::string("<closed>");
  }
  // Closing the write end gives the client end of file, which is how these tests imitate a child
  // that exits. with_client calls it again after bodies that have already done so.
  void exit() { to_client.reset(); }
};

struct Session {
  JsonRpcClient client;
  rt::Receiver<JsonRpcIncoming> incoming;
  Peer peer;
  std::vector<std::string> links;
};

// Runs `body` against a started client; the child's output is closed at the
// end so the reader finishes.
void with_client(std::function<asio::awaitable<void>(Session&)> body) {
  ::signal(SIGPIPE, SIG_IGN);
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  // The closure is a temporary that lives until the end of this whole statement. block_on finishes
  // the coroutine within that statement, so the references it captures stay valid throughout.
  auto done = rt::block_on(runtime, [&]() -> asio::awaitable<void> {
    int in[2], out[2];
    // Index 0 of a pipe is the read end and index 1 the write end. `in` carries client to child
    // and `out` carries child to client, so the client takes in[1] and out[0] and the peer keeps
    // the other two.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The session must exist before the client starts, because the link callback holds a raw
    // pointer to it. On the heap its address stays fixed while the members are filled in below.
    auto session = std::make_unique<Session>();
    auto started = JsonRpcClient::start(co_await asio::this_coro::executor, fs::UniqueFd(in[1]), fs::UniqueFd(out[0]),
                                        [s = session.get()](std::string link) { s->links.push_back(std::move(link)); });
    session->client = std::move(started.client);
    session->incoming = std::move(started.incoming);
    session->peer.to_client.reset(out[1]);
    session->peer.from_client.emplace(fs::UniqueFd(in[0]));
    // CO_ASSERT leaves only the body's coroutine, so the closing and draining below still run
    // after a failed check.
    co_await body(*session);
    // This has to come before the loop: recv goes on waiting while the child's output is open, and
    // the loop ends only once the channel yields nothing more.
    session->peer.exit();
    while (co_await session->incoming.recv()) {
    }
  }());
  EXPECT_TRUE(done) << done.error().chain_text();
}

// Dereferences the parse result unchecked, so pass only text known to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(JsonRpcClient, RequestsAreNumberedFromOneAndMatchedToReplies) {
  with_client([](Session& s) -> asio::awaitable<void> {
    auto first = s.client.send_request("initialize", parse(R"({"a":1})"));
    auto second = s.client.send_request("ping", nullptr);
    EXPECT_EQ(co_await s.peer.read(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":1}})");
    EXPECT_EQ(co_await s.peer.read(), R"({"jsonrpc":"2.0","id":2,"method":"ping","params":null})");
    // The replies arrive in reverse order, 2 before 1, so the checks below hold only if matching
    // goes by id and not by arrival.
    s.peer.write(R"({"jsonrpc":"2.0","id":2,"result":"pong"})");
    s.peer.write(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
    auto r1 = co_await first.get();
    auto r2 = co_await second.get();
    EXPECT_EQ(r1, parse(R"({"ok":true})"));
    EXPECT_EQ(r2, json::Value("pong"));
  });
}

TEST(JsonRpcClient, ResponseIdFormsAndAcceptance) {
  with_client([](Session& s) -> asio::awaitable<void> {
    auto r1 = s.client.send_request("a", nullptr);
    auto r2 = s.client.send_request("b", nullptr);
    auto r3 = s.client.send_request("c", nullptr);
    // The id is the string "1", yet it completes request 1, which was sent with a numeric id.
    s.peer.write(R"({"id":"1","result":1})");                   // no "jsonrpc": accepted
    s.peer.write(R"({"jsonrpc":"2.0","id":2.0,"result":2})");   // whole float
    s.peer.write(R"({"jsonrpc":"2.0","id":3.5,"result":"x"})"); // fractional: skipped
    s.peer.write(R"({"jsonrpc":"1.0","id":3,"result":"x"})");   // other version: skipped
    s.peer.write(R"({"jsonrpc":"2.0","id":3,"extra":true})");   // neither result nor error: skipped
    // No request has id 99, so this reply is dropped without disturbing request 3.
    s.peer.write(R"({"jsonrpc":"2.0","id":99,"result":"late"})");
    // Request 3 must still be pending here. Had the reply with id 3.5 or the one with version 1.0
    // been taken for it, r3 would hold "x" and not null.
    s.peer.write(R"({"jsonrpc":"2.0","id":3})");                // bare: null result
    EXPECT_EQ(co_await r1.get(), json::Value(1));
    EXPECT_EQ(co_await r2.get(), json::Value(2));
    EXPECT_EQ(co_await r3.get(), json::Value(nullptr));
  });
}

TEST(JsonRpcClient, ErrorResponsesBecomeProtocolErrors) {
  with_client([](Session& s) -> asio::awaitable<void> {
    auto full = s.client.send_request("thread/start", nullptr);
    auto odd_code = s.client.send_request("b", nullptr);
    auto not_object = s.client.send_request("c", nullptr);
    // An error outranks a result when both are present. The text is built as method, message,
    // code, then data, and string data is added without its quotes.
    s.peer.write(R"({"jsonrpc":"2.0","id":1,"result":5,"error":{"message":"M","code":-32602,"data":"D"}})");
    // A code that is not whole, here 1.5, is left out of the text, and data that is not a string
    // is added as JSON.
    s.peer.write(R"({"jsonrpc":"2.0","id":2,"error":{"message":"M","code":1.5,"data":{"k":[1]}}})");
    // An error that is not an object is printed whole as JSON, which is why the quotes around
    // "oops" survive in the expected text.
    s.peer.write(R"({"jsonrpc":"2.0","id":3,"error":"oops"})");
    auto e1 = co_await full.get();
    CO_ASSERT(!(e1));
    EXPECT_EQ(e1.error().message(), "thread/start: M (code -32602): D");
    EXPECT_FALSE(is_app_server_gone(e1.error()));
    auto e2 = co_await odd_code.get();
    EXPECT_EQ(e2.error().message(), R"(b: M: {"k":[1]})");
    auto e3 = co_await not_object.get();
    EXPECT_EQ(e3.error().message(), R"(c: "oops")");
  });
}

// The server may answer with any text, including the words of a gone child;
// only the client's own failures count as gone, and a context keeps them so.
TEST(JsonRpcClient, AnErrorTextFromTheServerNeverReadsAsAGoneChild) {
  with_client([](Session& s) -> asio::awaitable<void> {
    auto a = s.client.send_request("a", nullptr);
    auto b = s.client.send_request("b", nullptr);
    s.peer.write(R"({"jsonrpc":"2.0","id":1,"error":{"message":"app-server exited before responding"}})");
    // The j delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    s.peer.write(R"j({"jsonrpc":"2.0","id":2,"error":{"message":"app-server stdin closed (x)"}})j");
    // Pointers let the loop call get() on the two original objects; an initializer list of the
    // objects themselves would hold const copies.
    for (auto* pending : {&a, &b}) {
      auto r = co_await pending->get();
      CO_ASSERT(!(r));
      EXPECT_FALSE(is_app_server_gone(r.error())) << r.error().message();
      EXPECT_EQ(HarnessError::from(r.error()).text(), r.error().message());
    }
    // The earlier error replies leave the client usable. This request gets no answer, so closing
    // the output is what fails it.
    auto c = s.client.send_request("c", nullptr);
    s.peer.exit();
    auto gone = co_await c.get();
    CO_ASSERT(!(gone));
    EXPECT_TRUE(is_app_server_gone(gone.error().context("starting the turn")));
    EXPECT_EQ(HarnessError::from(gone.error()).text(), "c: app-server exited before responding");
  });
}

TEST(JsonRpcClient, ChildExitFailsPendingRequestsAndClosesLast) {
  with_client([](Session& s) -> asio::awaitable<void> {
    auto a = s.client.send_request("a", nullptr);
    auto b = s.client.send_request("b", nullptr);
    s.peer.write(R"({"jsonrpc":"2.0","method":"progress","params":{"p":1}})");
    s.peer.exit();
    auto ea = co_await a.get();
    auto eb = co_await b.get();
    CO_ASSERT(!(ea));
    CO_ASSERT(!(eb));
    EXPECT_EQ(ea.error().message(), "a: app-server exited before responding");
    EXPECT_TRUE(is_app_server_gone(eb.error()));
    // The notification was written before the exit and has waited in the channel while both
    // failures were awaited. The closed marker must come after it.
    auto first = co_await s.incoming.recv();
    CO_ASSERT(first);
    EXPECT_TRUE(std::holds_alternative<JsonRpcNotification>(*first));
    auto last = co_await s.incoming.recv();
    CO_ASSERT(last);
    EXPECT_TRUE(std::holds_alternative<JsonRpcClosed>(*last));
    // A request made after the exit fails with the same text as one that was pending at the time.
    auto later = co_await s.client.request("c", nullptr);
    CO_ASSERT(!(later));
    EXPECT_EQ(later.error().message(), "c: app-server exited before responding");
  });
}

TEST(JsonRpcClient, IncomingRequestsNotificationsAndForeignLines) {
  with_client([](Session& s) -> asio::awaitable<void> {
    // Blanks around the object are accepted.
    s.peer.write(R"(  {"jsonrpc":"2.0","method":"session/update","params":{"n":1}}  )");
    s.peer.write("starting agent...");
    // Everything after the fixed sentence counts as the link, including the JSON-like tail, and
    // that tail is not read as a message.
    s.peer.write("Open the following link to authenticate the ACP server: https://auth.test/x {\"id\":1}");
    s.peer.write(R"([1,2,3])");
    // A method that is not a string makes the line neither a request nor a notification, even
    // though it has an id.
    s.peer.write(R"({"jsonrpc":"2.0","method":5,"id":1})");
    s.peer.write(R"({"jsonrpc":"2.0","id":"abc","method":"fs/read"})");
    s.peer.exit();
    auto note = co_await s.incoming.recv();
    CO_ASSERT(note && std::holds_alternative<JsonRpcNotification>(*note));
    EXPECT_EQ(std::get<JsonRpcNotification>(*note).method, "session/update");
    EXPECT_EQ(std::get<JsonRpcNotification>(*note).params, parse(R"({"n":1})"));
    auto request = co_await s.incoming.recv();
    CO_ASSERT(request && std::holds_alternative<JsonRpcRequest>(*request));
    EXPECT_EQ(std::get<JsonRpcRequest>(*request).id, json::Value("abc"));
    // The request carried no params, and the missing member reads as null.
    EXPECT_EQ(std::get<JsonRpcRequest>(*request).params, json::Value(nullptr));
    auto closed = co_await s.incoming.recv();
    CO_ASSERT(closed);
    EXPECT_TRUE(std::holds_alternative<JsonRpcClosed>(*closed));
    // The link line precedes the end of output, so once the closed marker has arrived the callback
    // has already run.
    EXPECT_EQ(s.links, (std::vector<std::string>{"https://auth.test/x {\"id\":1}"}));
  });
}

TEST(JsonRpcClient, VoiceRouterTakesRealtimeTraffic) {
  with_client([](Session& s) -> asio::awaitable<void> {
    auto [router_sender, router_receiver] = rt::channel<JsonRpcIncoming>(8);
    int wakes = 0;
    std::optional<VoiceRouterGuard> guard =
        s.client.set_voice_router({std::move(router_sender), std::make_shared<std::atomic<bool>>(false), [&] { ++wakes; }});
    // The three lines take different routes: realtime goes to the router alone, account/updated to
    // both channels, and other to the incoming channel alone.
    s.peer.write(R"({"jsonrpc":"2.0","method":"thread/realtime/audio","params":1})");
    s.peer.write(R"({"jsonrpc":"2.0","method":"account/updated"})");
    s.peer.write(R"({"jsonrpc":"2.0","method":"other"})");
    auto n1 = co_await s.incoming.recv();
    auto n2 = co_await s.incoming.recv();
    EXPECT_EQ(std::get<JsonRpcNotification>(*n1).method, "account/updated");
    EXPECT_EQ(std::get<JsonRpcNotification>(*n2).method, "other");
    // try_recv does not wait. That is enough here because "other" was written last, and its
    // arrival shows that the two lines before it were handled.
    EXPECT_EQ(std::get<JsonRpcNotification>(*router_receiver.try_recv()).method, "thread/realtime/audio");
    EXPECT_EQ(std::get<JsonRpcNotification>(*router_receiver.try_recv()).method, "account/updated");
    // Two notifications reached the router but the callback ran once. The test never resets the
    // shared flag it handed over.
    EXPECT_EQ(wakes, 1);
    // Dropping the guard detaches the router, so the same realtime method now lands in the
    // incoming channel.
    guard.reset();
    s.peer.write(R"({"jsonrpc":"2.0","method":"thread/realtime/audio","params":2})");
    auto n3 = co_await s.incoming.recv();
    EXPECT_EQ(std::get<JsonRpcNotification>(*n3).method, "thread/realtime/audio");
  });
}

TEST(JsonRpcClient, NotificationsAndResponsesOnTheWire) {
  with_client([](Session& s) -> asio::awaitable<void> {
    // Without a params argument the member is omitted, whereas send_request with nullptr writes
    // "params":null.
    s.client.notify("initialized");
    s.client.notify("cancel", parse(R"({"id":3})"));
    // The id goes back with the type it was given: "req-1" stays a string and 7 below stays a
    // number.
    s.client.respond(json::Value("req-1"), parse(R"({"outcome":"ok"})"));
    s.client.respond_error(json::Value(7), -32601, "no such method");
    EXPECT_EQ(co_await s.peer.read(), R"({"jsonrpc":"2.0","method":"initialized"})");
    EXPECT_EQ(co_await s.peer.read(), R"({"jsonrpc":"2.0","method":"cancel","params":{"id":3}})");
    EXPECT_EQ(co_await s.peer.read(), R"({"jsonrpc":"2.0","id":"req-1","result":{"outcome":"ok"}})");
    EXPECT_EQ(co_await s.peer.read(), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no such method"}})");
  });
}

TEST(JsonRpcClient, StdinFailureFailsPendingRequests) {
  with_client([](Session& s) -> asio::awaitable<void> {
    // With no reader left, the client's next write fails with an error code rather than killing
    // the process, because with_client ignores SIGPIPE.
    s.peer.from_client.reset();  // the child stops reading its input
    auto r = co_await s.client.request("turn/start", nullptr);
    CO_ASSERT(!(r));
    // Only the start is compared, since the part in parentheses varies with the failure.
    EXPECT_TRUE(r.error().message().starts_with("turn/start: app-server stdin closed (")) << r.error().message();
    EXPECT_TRUE(is_app_server_gone(r.error()));
    s.client.notify("dropped silently");
    auto later = co_await s.client.request("again", nullptr);
    CO_ASSERT(!(later));
    EXPECT_TRUE(is_app_server_gone(later.error()));
  });
}

TEST(AcpFields, StringAndModelId) {
  auto v = parse(R"({"name":"x","n":1,"modelId":"gpt"})");
  EXPECT_EQ(json::string_member_or_empty(v, "name"), "x");
  EXPECT_EQ(json::string_member_or_empty(v, "n"), "");
  // A value that is not an object gives an empty string too, just like a member of the wrong type.
  EXPECT_EQ(json::string_member_or_empty(json::Value("s"), "name"), "");
  EXPECT_EQ(acp::model_id_field(v), "gpt");
  // Here a wrong type gives nullopt, so callers can tell it from an empty id.
  EXPECT_EQ(acp::model_id_field(parse(R"({"modelId":3})")), std::nullopt);
}

}  // namespace
}  // namespace tessarin::harness
