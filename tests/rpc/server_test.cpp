// The local RPC server against real peers on loopback: the raw refusal
// bytes of the upgrade check and the frame loop seen frame by frame.
#include <set>

#include "base/runtime/channel.hpp"
#include "rpc/frames.hpp"
#include "rpc/ipc_auth.hpp"
#include "support.hpp"

namespace tessarin::rpc::testing {
namespace {

using namespace std::chrono_literals;

// Neither refusal carries a header, not even a Content-Length, so the body ends where the server
// closes the connection. The tests therefore read to the end and compare the whole response.
constexpr std::string_view forbidden = "HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed on local IPC";
// The braces around data_dir are literal text in the body; no path is put in their place.
constexpr std::string_view unauthorized =
    "HTTP/1.1 401 Unauthorized\r\n\r\nmissing or wrong IPC token (see {data_dir}/ipc-token)";

// After the scheme the check wants a space, then drops ASCII whitespace around the token. "Bearer
// \t" passes because the tab follows that space, while "Bearer\t" fails because the tab stands in
// its place.
TEST(BearerCheck, SchemeAnyCaseTokenTrimmedOfAsciiSpace) {
  const std::string& t = test_token;
  struct Case {
    std::optional<std::string> header;
    bool accepted;
  };
  // The two wrong tokens differ in kind: the substr one keeps the right length with other content,
  // the other begins with the whole right token and is one byte too long. A check of the length
  // alone or of the prefix alone would let one of them in.
  const Case cases[] = {
      {"Bearer " + t, true},
      {"bearer " + t, true},
      {"BEARER " + t, true},
      {"Bearer " + t + "  ", true},
      {"Bearer \t" + t + "\r\n", true},
      {std::nullopt, false},
      {"Bearer " + t.substr(1) + "b", false},
      {"Bearer " + t + "a", false},
      {"Bearer ", false},
      {"Bearer", false},
      {"Bearer\t" + t, false},
      {"Basic " + t, false},
      {t, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ipc_auth::bearer_matches(c.header, t), c.accepted) << c.header.value_or("<none>");
}

// The first two cases carry the right token and still get 403, so the origin rule does not depend
// on the token. An Origin header with an empty value counts as present; with no Origin, the answer
// turns on the token alone.
TEST_F(ServerFixture, RefusalsAreExactRawResponses) {
  struct Case {
    std::string headers;
    std::string_view response;
  };
  const Case cases[] = {
      {"Origin: http://example.com\r\nAuthorization: Bearer " + test_token + "\r\n", forbidden},
      {"Origin: \r\nAuthorization: Bearer " + test_token + "\r\n", forbidden},
      {"", unauthorized},
      {"Authorization: Bearer wrong\r\n", unauthorized},
      {"Authorization: Basic " + test_token + "\r\n", unauthorized},
      {"Authorization: Bearer \r\n", unauthorized},
      {"Authorization: Bearer\t" + test_token + "\r\n", unauthorized},
  };
  // A refusal ends the connection, so each case opens its own.
  for (const auto& c : cases) {
    RawConnection conn(port);
    conn.write(upgrade_request(c.headers));
    EXPECT_EQ(conn.read_all(), c.response) << c.headers;
  }
  // Pins the body's length with {data_dir} counted as the ten characters it is.
  EXPECT_EQ(unauthorized.size() - std::string_view("HTTP/1.1 401 Unauthorized\r\n\r\n").size(), 53u);
}

TEST_F(ServerFixture, AcceptedSchemesGetTheStandardUpgrade) {
  for (std::string header : {"bearer " + test_token, "BEARER " + test_token, "Bearer " + test_token + "  "}) {
    RawConnection conn(port);
    conn.write(upgrade_request("Authorization: " + header + "\r\n"));
    // A 101 leaves the connection open, so reading to its end would block. The head is taken byte
    // by byte up to the blank line instead.
    std::string head;
    while (!head.ends_with("\r\n\r\n")) head += conn.read_exact(1);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos);
  }
}

TEST_F(ServerFixture, APlainPageRequestGetsNoResponseAtAll) {
  RawConnection conn(port);
  conn.write("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // An empty read means the server hung up without writing even a status line.
  EXPECT_EQ(conn.read_all(), "");
}

TEST_F(ServerFixture, SeveralFramesInOneMessageAreAllAnswered) {
  RawWebSocket ws(port);
  // A message is split at its newlines: the blank middle line is skipped, and the spaces around
  // the second call do no harm. That call has no params, so Echo gives back null.
  ws.send_text("{\"id\":1,\"method\":\"Echo\",\"params\":\"a\"}\n   \n  {\"id\":2,\"method\":\"Echo\"}  ");
  // Collected in a set because the two calls may finish in either order.
  std::set<std::string> replies{ws.read_message(), ws.read_message()};
  EXPECT_EQ(replies, (std::set<std::string>{R"({"id":1,"ok":"a"})", R"({"id":2,"ok":null})"}));
}

// A masked client frame (mask key 0, so the payload goes as it is).
std::string client_frame(std::uint8_t first_byte, std::string_view payload) {
  // The three length forms of a WebSocket header: up to 125 the length sits in the second byte
  // itself, up to 65535 that byte holds 126 and two bytes follow, above that it holds 127 and
  // eight follow. A payload of 300 gives 0xFE 0x01 0x2C: mask bit plus 126, then 300 with the high
  // byte first.
  std::string f;
  f.push_back(static_cast<char>(first_byte));
  const std::uint64_t n = payload.size();
  const int length_bytes = n < 126 ? 0 : n < 65536 ? 2 : 8;
  f.push_back(static_cast<char>(0x80 | (length_bytes == 0 ? n : length_bytes == 2 ? 126 : 127)));
  for (int i = length_bytes - 1; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  // Unmasking XORs the payload with these four bytes, and zeros leave it unchanged.
  f.append(4, '\0');
  f.append(payload);
  return f;
}

// Large messages arrive over many socket reads: fragments of sizes around
// and above the server's read size, a ping between two of them, the bytes
// written in odd pieces, and a small message right behind in the same
// writes. Every byte must land in its place and both calls be answered.
TEST_F(ServerFixture, LargeMessagesInManyFragmentsAndPiecesArriveWhole) {
  std::string text;
  // Gives 0,7919,15838, and so on. The numbers differ all along the text, so a block that is lost,
  // doubled or put in the wrong place changes the comparison; a run of one letter could hide it.
  for (std::size_t i = 0; text.size() < 300'000; ++i) text += std::to_string(i * 7919) + ",";
  const std::string big = R"({"id":1,"method":"Echo","params":")" + text + R"("})";
  const std::string small = R"({"id":2,"method":"Echo","params":"after"})";
  // End offsets, which must rise and finish with big.size(). The fragments are 100, 65436, 101 and
  // 150001 bytes and then the rest, so all three length forms of client_frame occur.
  const std::size_t cuts[] = {100, 65'536, 65'537 + 100, 65'537 + 100 + 150'001, big.size()};
  std::string bytes;
  std::size_t from = 0;
  for (std::size_t i = 0; i < std::size(cuts); ++i) {
    // The first fragment names the type, text; the later ones are continuations with opcode 0. The
    // final bit is set on the last one alone.
    const std::uint8_t opcode = i == 0 ? 0x1 : 0x0;
    const std::uint8_t fin = cuts[i] == big.size() ? 0x80 : 0;
    bytes += client_frame(opcode | fin, std::string_view(big).substr(from, cuts[i] - from));
    // A ping may stand between two fragments and must not end up in the message being put
    // together.
    if (i == 1) bytes += client_frame(0x89, "probe");
    from = cuts[i];
  }
  bytes += client_frame(0x81, small);
  // Writes of 7 bytes cut through the frame headers, which are up to 14 bytes long. The first
  // write of 70001 bytes holds the first two fragments, the ping, the third fragment and the start
  // of the fourth.
  for (const std::size_t piece : {std::size_t{7}, std::size_t{4'099}, std::size_t{70'001}}) {
    SCOPED_TRACE(piece);
    RawWebSocket ws(port);
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      ws.connection.write(std::string_view(bytes).substr(at, piece));
    std::set<std::string> replies{ws.read_message(), ws.read_message()};
    EXPECT_EQ(replies, (std::set<std::string>{R"({"id":1,"ok":")" + text + R"("})", R"({"id":2,"ok":"after"})"}));
  }
}

// The socket checks a text message's UTF-8 as it comes in, across its
// fragments, and the frames are not checked again: a message that is no
// UTF-8 must end the connection before any of its calls runs.
TEST_F(ServerFixture, TextMessagesThatAreNoUtf8EndTheConnection) {
  {
    RawWebSocket ws(port);
    const std::string call = "{\"id\":1,\"method\":\"Echo\",\"params\":\"caf\xc3\xa9\"}";
    // Cuts between the two bytes of one character. Neither fragment is valid UTF-8 alone, but the
    // message is, so the check has to carry its state from one fragment to the next.
    const auto split = call.find('\xa9');
    ws.connection.write(client_frame(0x01, std::string_view(call).substr(0, split)) +
                        client_frame(0x80, std::string_view(call).substr(split)));
    EXPECT_EQ(ws.read_message(), "{\"id\":1,\"ok\":\"caf\xc3\xa9\"}");
  }
  // In order: a byte that UTF-8 does not use, a surrogate (U+D800) written as three bytes, and a
  // two-byte character whose second byte is missing because the next fragment begins with a quote.
  const std::string bad[] = {
      client_frame(0x81, "{\"id\":2,\"method\":\"Echo\",\"params\":\"\xff\"}"),
      client_frame(0x81, "{\"id\":2,\"method\":\"Echo\",\"params\":\"\xed\xa0\x80\"}"),
      client_frame(0x01, "{\"id\":2,\"method\":\"Echo\",\"params\":\"\xc3") + client_frame(0x80, "\"}"),
  };
  for (const auto& bytes : bad) {
    RawWebSocket ws(port);
    ws.connection.write(bytes);
    // The close is the first frame to arrive, so no reply to call 2 came before it.
    EXPECT_EQ(ws.read_frame().opcode, 0x8);
  }
}

TEST_F(ServerFixture, MalformedFramesAreDroppedAndTheConnectionStaysOpen) {
  RawWebSocket ws(port);
  // Three lines are dropped without a reply: text that is not JSON, a negative id, and a cancel
  // that is not true. The good call after them in the same message is still answered.
  ws.send_text("not json\n{\"id\":-1,\"method\":\"Echo\"}\n{\"id\":1,\"cancel\":false}\n"
               "{\"id\":2,\"method\":\"Echo\",\"params\":7}");
  EXPECT_EQ(ws.read_message(), R"({"id":2,"ok":7})");
  // This frame is well formed, so it gets an error under its id instead of being dropped.
  ws.send_text(R"({"id":3,"method":"Nope"})");
  EXPECT_EQ(ws.read_message(), R"({"id":3,"err":"unknown method: Nope"})");
  // A call may also be written as an array of id, method and params.
  ws.send_text(R"([4,"Echo",{"k":true}])");
  EXPECT_EQ(ws.read_message(), R"({"id":4,"ok":{"k":true}})");
}

// The frames of one stream are read in a fixed order: with n = 2 come items 0 and 1, then done. An
// error takes the place of done.
TEST_F(ServerFixture, StreamsSendItemsThenDoneOrTheirError) {
  RawWebSocket ws(port);
  ws.send_text(R"({"id":5,"method":"Count","params":{"n":2}})");
  EXPECT_EQ(ws.read_message(), R"({"id":5,"item":0})");
  EXPECT_EQ(ws.read_message(), R"({"id":5,"item":1})");
  EXPECT_EQ(ws.read_message(), R"({"id":5,"done":true})");

  ws.send_text(R"({"id":6,"method":"CountThenFail","params":{"n":1}})");
  EXPECT_EQ(ws.read_message(), R"({"id":6,"item":0})");
  EXPECT_EQ(ws.read_message(), R"({"id":6,"err":"stream broke"})");

  // Here an ok frame goes out ahead of the first item.
  ws.send_text(R"({"id":7,"method":"OpensWithOk"})");
  EXPECT_EQ(ws.read_message(), R"({"id":7,"ok":{"stream":true}})");
  EXPECT_EQ(ws.read_message(), R"({"id":7,"item":0})");
  EXPECT_EQ(ws.read_message(), R"({"id":7,"done":true})");
}

TEST_F(ServerFixture, CancelStopsTheCallAndNothingMoreIsWrittenForIt) {
  RawWebSocket ws(port);
  ws.send_text(R"({"id":7,"method":"Hang"})");
  // The wait is needed: a cancel that came before the handler's body had started would leave
  // hang_cancelled at 0.
  ASSERT_TRUE(eventually([&] { return handler->hang_started == 1; }));
  ws.send_text(R"({"id":7,"cancel":true})");
  ASSERT_TRUE(eventually([&] { return handler->hang_cancelled == 1; }));
  // A cancel of an id that is not running does nothing.
  ws.send_text(R"({"id":99,"cancel":true})");
  // The next frame read must be the reply to 8, so anything written for 7 or 99 would show up
  // here.
  ws.send_text(R"({"id":8,"method":"Echo"})");
  EXPECT_EQ(ws.read_message(), R"({"id":8,"ok":null})");

  ws.send_text(R"({"id":9,"method":"HangStream"})");
  EXPECT_EQ(ws.read_message(), R"({"id":9,"item":0})");
  ws.send_text(R"({"id":9,"cancel":true})");
  ws.send_text(R"({"id":10,"method":"Echo"})");
  EXPECT_EQ(ws.read_message(), R"({"id":10,"ok":null})") << "no done after a cancel";
}

// The second call takes over the id's entry for cancelling, while the first keeps running without
// one. The second cancel then finds nothing to stop.
TEST_F(ServerFixture, ADuplicateIdKeepsBothCallsButCancelReachesOnlyTheLater) {
  RawWebSocket ws(port);
  ws.send_text(R"({"id":3,"method":"Hang"})");
  ws.send_text(R"({"id":3,"method":"Hang"})");
  ASSERT_TRUE(eventually([&] { return handler->hang_started == 2; }));
  ws.send_text(R"({"id":3,"cancel":true})");
  ASSERT_TRUE(eventually([&] { return handler->hang_cancelled == 1; }));
  ws.send_text(R"({"id":3,"cancel":true})");
  // Its reply shows that the connection still serves calls after the second cancel, and the count
  // is looked at only then.
  ws.send_text(R"({"id":4,"method":"Echo"})");
  EXPECT_EQ(ws.read_message(), R"({"id":4,"ok":null})");
  EXPECT_EQ(handler->hang_cancelled, 1) << "the displaced call runs on";
}

TEST_F(ServerFixture, ClosingTheSocketStopsEveryRunningCall) {
  {
    // Lives in a scope of its own, so the connection goes away while both calls are still hanging.
    RawWebSocket ws(port);
    ws.send_text(R"({"id":1,"method":"Hang"})");
    ws.send_text(R"({"id":2,"method":"Hang"})");
    ASSERT_TRUE(eventually([&] { return handler->hang_started == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return handler->hang_cancelled == 2; }));
}

TEST_F(ServerFixture, LongRepliesLeaveInOneMebibyteFragments) {
  constexpr std::size_t mib = 1024 * 1024;
  // {"id":1,"ok":"<n x>"} is n + 16 bytes.
  struct Case {
    std::size_t text_bytes;
    std::vector<std::size_t> fragments;
  };
  // Sizes are those of the whole reply. For mib + 1 the handler is asked for 1048561 letters, the
  // other 16 bytes make 1048577, and the last byte travels alone. An exact multiple ends on a full
  // fragment, with no empty one after it.
  const Case cases[] = {
      {mib, {mib}},
      {mib + 1, {mib, 1}},
      {2 * mib, {mib, mib}},
      {3 * mib + 10, {mib, mib, mib, 10}},
  };
  RawWebSocket ws(port);
  for (const auto& c : cases) {
    ws.send_text(R"({"id":1,"method":"Big","params":{"bytes":)" + std::to_string(c.text_bytes - 16) + "}}");
    std::vector<std::size_t> sizes;
    std::string text;
    for (;;) {
      auto f = ws.read_frame();
      EXPECT_EQ(f.opcode, sizes.empty() ? 1 : 0);
      sizes.push_back(f.payload.size());
      text += f.payload;
      if (f.fin) break;
    }
    EXPECT_EQ(sizes, c.fragments);
    EXPECT_EQ(text.size(), c.text_bytes);
    EXPECT_TRUE(text.starts_with(R"({"id":1,"ok":"xxx)"));
  }
}

// A prepared reply leaves as the very frame its value's tree would give, on
// the local socket (fragmented like any long reply) and over a frame loop
// of queues, for every width of call id.
TEST_F(ServerFixture, PreparedRepliesGiveTheSameFramesAsTheirValues) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string params[] = {"{}", R"({"a":[1,2.5,null],"s":"\u00e9\n\""})",
                                R"({"big":")" + std::string(mib + 100, 'x') + R"("})"};
  // The last id is the largest 64-bit value, 20 digits long.
  const std::uint64_t ids[] = {0, 7, 18446744073709551615ull};
  const auto call = [](std::uint64_t id, std::string_view method, const std::string& p) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" + p + "}";
  };
  RawWebSocket ws(port);
  const auto read_message = [&] {
    std::string text;
    for (;;) {
      auto f = ws.read_frame();
      text += f.payload;
      if (f.fin) return text;
    }
  };
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};
  auto in = rt::channel<std::string>(4);
  auto out = rt::channel<std::string>(4);
  auto loop = rt::spawn(runtime.executor(),
                        serve_frames(std::make_shared<TestHandler>(), std::move(out.sender), std::move(in.receiver)));
  // One frame in, one reply out, so the queues of four never fill. "<end>" stands for a queue that
  // closed without a reply.
  const auto over_queues = [&](const std::string& frame) {
    EXPECT_EQ(in.sender.try_send(frame), rt::TrySend::sent);
    return rt::block_on(runtime, out.receiver.recv()).value().value_or("<end>");
  };
  for (const auto& p : params) {
    for (const auto id : ids) {
      ws.send_text(call(id, "Echo", p));
      const auto expected = read_message();
      // Holds Echo's reply against the writer first; the prepared replies are then compared with a
      // text known to be right.
      EXPECT_EQ(expected, write_server_frame(ServerFrame::ok_frame(id, parse(p))));
      ws.send_text(call(id, "Prepared", p));
      EXPECT_EQ(read_message(), expected) << id;
      EXPECT_EQ(over_queues(call(id, "Prepared", p)), expected) << id;
    }
  }
  // The sender is still open, so the loop would go on waiting for another frame.
  loop.abort();
}

// A stream whose items the server takes as prepared text leaves the very
// frames its values would give, through its end and through its error.
TEST_F(ServerFixture, PreparedStreamItemsGiveTheSameFramesAsTheirValues) {
  RawWebSocket ws(port);
  const auto frames_of = [&](std::uint64_t id, std::string_view method) {
    ws.send_text(R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":{"n":3}})");
    std::vector<std::string> out;
    for (;;) {
      std::string text;
      for (;;) {
        auto f = ws.read_frame();
        text += f.payload;
        if (f.fin) break;
      }
      out.push_back(text);
      // An item's own quotes are escaped, so the quoted word can match only the key of the closing
      // frame.
      if (text.find(R"("done")") != std::string::npos || text.find(R"("err")") != std::string::npos) return out;
    }
  };
  // Mirrors the handler for n = 3: items 0, 1 and 2, the text with characters to escape, then done
  // or the error, five frames in all.
  auto want = [](std::uint64_t id, bool fails) {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.push_back(write_server_frame(ServerFrame::item_frame(id, json::Value(i))));
    out.push_back(write_server_frame(ServerFrame::item_frame(id, json::Value("a \"quoted\" \u00e9 line\n"))));
    out.push_back(write_server_frame(fails ? ServerFrame::err_frame(id, "stream broke") : ServerFrame::done_frame(id)));
    return out;
  };
  EXPECT_EQ(frames_of(5, "PreparedCount"), want(5, false));
  EXPECT_EQ(frames_of(18446744073709551615ull, "PreparedCountThenFail"), want(18446744073709551615ull, true));
}

// A handler that answers every call with its own name.
class NamedHandler final : public RpcHandler {
public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  // Method and params are ignored, so the reply tells only which handler was reached.
  rt::Awaitable<RpcResult<RpcReply>> handle_request(std::string, json::Value) override {
    co_return RpcReply(json::Value(name_));
  }

private:
  std::string name_;
};

// The bearer decides which handler serves a connection; a bearer the
// admission names none for is refused like a wrong token, and the header's
// text reaches no log line.
TEST(ServerAdmission, EachBearerIsServedByTheHandlerItNames) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  const std::string agent_token(64, 'b');
  auto window = std::make_shared<NamedHandler>("window");
  auto agent = std::make_shared<NamedHandler>("agent");
  // Holds the tokens and handlers by reference, so they must outlive the server; the abort and
  // join at the end of the test see to that.
  Admission admit = [&](std::optional<std::string_view> authorization) -> std::shared_ptr<RpcHandler> {
    if (ipc_auth::bearer_matches(authorization, test_token)) return window;
    // Compared as optionals, so a header that yields no token is never equal to the agent's.
    if (ipc_auth::bearer_token(authorization) == std::optional<std::string_view>(agent_token)) return agent;
    return nullptr;
  };
  auto listener = RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  const auto port = listener->port();
  auto& logs = LogCapture::instance("debug");
  auto server = rt::spawn(runtime.executor(), run_rpc_accept_loop(std::move(*listener), admit, rt::system_clock()));

  for (const auto& [token, name] : {std::pair{test_token, "window"}, std::pair{agent_token, "agent"}}) {
    RawWebSocket ws(port, token);
    ws.send_text(R"({"id":1,"method":"Who"})");
    EXPECT_EQ(ws.read_message(), std::string(R"({"id":1,"ok":")") + name + "\"}");
  }
  RawConnection refused(port);
  refused.write(upgrade_request("Authorization: Bearer " + std::string(64, 'c') + "\r\n"));
  EXPECT_EQ(refused.read_all(), unauthorized);
  // Searches for the token text itself, so it does not matter which message might have quoted it.
  EXPECT_TRUE(logs.lines_with(agent_token).empty());
  EXPECT_TRUE(logs.lines_with(std::string(64, 'c')).empty());

  server.abort();
  (void)rt::block_on(runtime, server.join());
}

}  // namespace
}  // namespace tessarin::rpc::testing
