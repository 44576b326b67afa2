// The HTTP client against a real HTTP server on loopback: what goes out
// (headers, bearer token, bodies whole and streamed, ranges), what comes
// back (streamed, capped, redirected, gzip-decoded), the connect, whole and
// stall limits on the simulated clock, cancellation with the awaiting task,
// shutdown with transfers in flight, and the plain-http rules.
#include "base/http/client.hpp"

#include <zlib.h>

#include <future>

#include <gtest/gtest.h>

#include "base/http/errors.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/errors.hpp"
#include "support/fake_http_server.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::http {
namespace {

using test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;
using Seen = FakeHttpServer::Seen;

// Builds n letters that repeat every 26 bytes but shift by one after each 251, so a lost, doubled
// or misplaced piece is likely to show in a comparison. For example, index 1 gives 'h', and index
// 251 gives (1757 + 1) % 26 = 16, 'q', where the plain cycle would give 'p'.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Compresses in a single call. Window bits of 15 + 16 ask zlib for the largest window with a gzip
// wrapper instead of a zlib one.
std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can reach the end of
  // the stream; the string is then cut to the bytes really produced.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Joins a client on the simulated clock to a real server on loopback. Tests replace answer to
// change what the server replies, and the server's handler looks it up at every request. Member
// order matters: the client is destroyed first, then the server, and answer last, because the
// server's handler refers to it.
struct HttpClientTest : test::SimulatedRuntime {
  std::function<Reply(const Seen&)> answer = [](const Seen&) { return Reply{200, {}, "ok"}; };
  FakeHttpServer server{[this](const Seen& seen) { return answer(seen); }};
  // Loopback http is allowed here because the server speaks plain http.
  Client client{ex, ClientOptions{.clock = clock, .allow_loopback_http = true}};

  static Request at(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
  Request get(std::string path) { return at(server.base() + std::move(path)); }
  // Runs the runtime until the request is done, so it suits requests that end without the clock
  // being moved; the others use start and pump_until.
  Result<Response> fetch(Request r) { return rt::block_on(runtime, client.request(std::move(r))); }
  // A head check that only notes each head's status.
  static std::function<Result<void>(const ResponseHead&)> record_heads(std::vector<long>& heads) {
    // Holds the caller's vector by reference, so the vector must outlive the request.
    return [&heads](const ResponseHead& h) -> Result<void> {
      heads.push_back(h.status);
      return {};
    };
  }
  // Runs the runtime until `done` holds: the server works on its own thread.
  template <class F>
  void pump_until(F done) {
    while (!done()) runtime.run_ready();
  }
};

TEST_F(HttpClientTest, SendsHeadersBearerAndTheUserAgent) {
  Request r = get("/who?x=1");
  r.headers = {"Accept: application/vnd.github+json", "X-Api-Version: 2022-11-28"};
  r.bearer = "tok-1";
  auto response = fetch(std::move(r));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(response->content_length, 2u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/who?x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].header("x-api-version"), "2022-11-28");
  EXPECT_EQ(seen[0].header("user-agent"), "tessarin-engine/0.4.0");
  // Without a token no authorisation goes out.
  ASSERT_TRUE(fetch(get("/again")));
  EXPECT_EQ(server.requests()[1].header("authorization"), std::nullopt);
  // Nor does the token follow a redirect to another host.
  const auto port = server.base().substr(server.base().rfind(':') + 1);
  answer = [&](const Seen& request) {
    if (request.target == "/jump") return Reply{302, {{"Location", "http://localhost:" + port + "/landing"}}, ""};
    return Reply{200, {}, "landed"};
  };
  Request jump = get("/jump");
  jump.bearer = "tok-2";
  auto landed = fetch(std::move(jump));
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(landed->body, "landed");
  seen = server.requests();
  // Four requests so far: /who, /again, /jump and /landing, the last two at indexes 2 and 3.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].header("authorization"), "Bearer tok-2");
  EXPECT_EQ(seen[3].target, "/landing");
  EXPECT_EQ(seen[3].header("authorization"), std::nullopt);
}

TEST_F(HttpClientTest, StatusAndHeadersOfAnErrorResponseAndFailOnErrorStatus) {
  // The spaces around the value check that it is trimmed, and the lower-case lookup below that
  // header names match in any case.
  answer = [](const Seen&) { return Reply{404, {{"X-Why", " gone "}}, "missing"}; };
  auto response = fetch(get("/x"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "missing");
  EXPECT_EQ(response->header("x-why"), "gone");
  Request failing = get("/x");
  // By default a 404 is an ordinary response with its body; with this flag the same reply becomes
  // an error.
  failing.fail_on_error_status = true;
  auto failed = fetch(std::move(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "The requested URL returned error: 404");
}

TEST_F(HttpClientTest, RequestBodiesWholeAndStreamed) {
  // Echoes the size of the body received, so the response shows that the server got all of it.
  answer = [](const Seen& seen) { return Reply{200, {}, std::to_string(seen.body.size())}; };
  const auto data = pattern(300'000);
  struct Case {
    const char* name;
    std::string method;
    bool streamed;
    // A streamed body of known size goes out unchunked; without a size it has to be chunked, as
    // the length can't be announced.
    std::optional<std::uint64_t> size;
    bool chunked;
  };
  for (const auto& c : std::vector<Case>{{"whole POST", "POST", false, {}, false},
                                         {"whole PUT", "PUT", false, {}, false},
                                         {"streamed, size known", "POST", true, data.size(), false},
                                         {"streamed, size unknown", "POST", true, std::nullopt, true},
                                         {"streamed PATCH", "PATCH", true, std::nullopt, true}}) {
    Request r = get("/upload");
    r.method = c.method;
    if (c.streamed) {
      // Shared, so that copies of the reader function all advance the same position.
      auto offset = std::make_shared<std::size_t>(0);
      r.body = StreamedBody{[&data, offset](std::span<char> out) -> Result<std::size_t> {
                              // Small pieces, so that the body takes many reads.
                              const auto n = std::min({out.size(), data.size() - *offset, std::size_t{7000}});
                              // Copies the next piece. With room for 7000 bytes at a time, 300000
                              // bytes take 42 full pieces and one of 6000; after that n is 0,
                              // which marks the end of the body.
                              std::copy_n(data.data() + *offset, n, out.data());
                              *offset += n;
                              return n;
                            },
                            c.size};
    } else {
      r.body = data;
    }
    auto response = fetch(std::move(r));
    ASSERT_TRUE(response) << c.name << ": " << response.error().message();
    EXPECT_EQ(response->body, std::to_string(data.size())) << c.name;
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.body, data) << c.name;
    EXPECT_EQ(seen.chunked, c.chunked) << c.name;
    // libcurl can add "Expect: 100-continue" to larger uploads and then wait for the server's
    // go-ahead; none may go out here.
    EXPECT_EQ(seen.header("expect"), std::nullopt) << c.name;
  }
  // A source that fails ends the request with its error.
  Request broken = get("/upload");
  // The source's own error must come back, not a general one about an aborted transfer.
  broken.body = StreamedBody{[](std::span<char>) -> Result<std::size_t> { return fail("disk gone"); }, {}};
  auto failed = fetch(std::move(broken));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk gone");
}

TEST_F(HttpClientTest, StreamedResponseGoesToTheSinkInPieces) {
  const auto data = pattern(3'000'000);
  for (bool chunked : {false, true}) {
    // Sent chunked, the reply has no Content-Length, so the head must report no length; sent
    // whole, it must report the exact size.
    answer = [&](const Seen&) { return Reply{200, {}, data, chunked}; };
    auto got = std::make_shared<std::string>();
    auto pieces = std::make_shared<int>(0);
    std::optional<ResponseHead> head;
    Request r = get("/big");
    // Far above the collecting cap: a sink takes any length.
    r.max_body = 10;
    // The sink shares got with this check, so an empty string here proves that the head arrived
    // ahead of the first piece.
    r.on_head = [&head, got](const ResponseHead& h) -> Result<void> {
      EXPECT_TRUE(got->empty()) << "the head comes before the body";
      head = h;
      return {};
    };
    r.sink = [got, pieces](std::string_view piece) -> Result<void> {
      got->append(piece);
      ++*pieces;
      return {};
    };
    auto response = fetch(std::move(r));
    ASSERT_TRUE(response) << response.error().message();
    // What goes to a sink is not collected as well.
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(*got, data) << "chunked " << chunked;
    EXPECT_GT(*pieces, 1);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->content_length, chunked ? std::nullopt : std::optional<std::uint64_t>(data.size()));
  }
}

TEST_F(HttpClientTest, SinkOrHeadCheckErrorsEndTheRequest) {
  answer = [](const Seen&) { return Reply{200, {}, pattern(100'000)}; };
  Request refused_head = get("/a");
  refused_head.on_head = [](const ResponseHead& h) -> Result<void> {
    // The length can be dereferenced because this reply is not chunked and so announces its size.
    return fail("announced " + std::to_string(*h.content_length));
  };
  refused_head.sink = [](std::string_view) -> Result<void> {
    ADD_FAILURE() << "no body after a refused head";
    return {};
  };
  auto a = fetch(std::move(refused_head));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "announced 100000");
  Request refused_body = get("/b");
  // Unlike the first request, this one gets past the head and fails at the first piece of the
  // body.
  refused_body.sink = [](std::string_view) -> Result<void> { return fail("disk full"); };
  auto b = fetch(std::move(refused_body));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "disk full");
}

TEST_F(HttpClientTest, RangeRequests) {
  const std::string data = "0123456789";
  // Plays a server that honours ranges, and answers 200 with everything when none is asked for, so
  // a client that forgot the header would fail the status check.
  answer = [&](const Seen& seen) {
    auto range = seen.header("range");
    if (!range) return Reply{200, {}, data};
    // "bytes=F-" or "bytes=F-L"
    auto spec = range->substr(6);
    auto dash = spec.find('-');
    auto first = std::stoul(spec.substr(0, dash));
    // With no digits after the dash the range runs to the last byte: "7-" has its dash at 1 and a
    // size of 2, so last is 9 and "789" is sent. For "2-5" the four bytes from 2 to 5 are sent.
    auto last = dash + 1 < spec.size() ? std::stoul(spec.substr(dash + 1)) : data.size() - 1;
    return Reply{206,
                 {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/10"}},
                 data.substr(first, last - first + 1)};
  };
  struct Case {
    ByteRange range;
    std::string header;
    std::string body;
  };
  // {0, 0} asks for exactly one byte, since the last position is inclusive, and must not be taken
  // for an absent range.
  for (const auto& c : std::vector<Case>{{{2, 5}, "bytes=2-5", "2345"}, {{7, {}}, "bytes=7-", "789"},
                                         {{0, 0}, "bytes=0-0", "0"}}) {
    Request r = get("/file");
    r.range = c.range;
    auto response = fetch(std::move(r));
    ASSERT_TRUE(response) << c.header;
    EXPECT_EQ(server.requests().back().header("range"), c.header);
    EXPECT_EQ(response->status, 206);
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheLimit) {
  answer = [](const Seen& seen) {
    if (seen.target.starts_with("/hop/")) {
      // The number follows the five characters of "/hop/" and counts down: /hop/2, /hop/1, /hop/0,
      // then /final, which makes three redirects and four requests.
      auto n = std::stoi(seen.target.substr(5));
      return Reply{302, {{"Location", n == 0 ? "/final" : "/hop/" + std::to_string(n - 1)}}, "moved"};
    }
    return Reply{200, {{"X-Final", "yes"}}, "landed"};
  };
  Request r = get("/hop/2");
  std::vector<long> heads;
  r.on_head = record_heads(heads);
  auto response = fetch(std::move(r));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "landed");
  EXPECT_EQ(response->header("x-final"), "yes");
  EXPECT_EQ(response->header("location"), std::nullopt) << "only the final head's headers";
  EXPECT_EQ(heads, std::vector<long>{200}) << "the head check sees the final response only";
  EXPECT_EQ(server.requests().size(), 4u);

  // Would need six redirects to land, twice the limit set below.
  Request too_far = get("/hop/5");
  too_far.max_redirects = 3;
  auto failed = fetch(std::move(too_far));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Maximum (3) redirects followed");
}

TEST_F(HttpClientTest, UnfollowedRedirectComesBackWithItsResolvedTarget) {
  answer = [](const Seen& seen) {
    // Relative on purpose: from /a/b, ".." climbs from /a/ to the root, so the target resolves to
    // /c?x=1 on the same host.
    if (seen.target == "/a/b") return Reply{301, {{"Location", "../c?x=1"}}, "moved"};
    return Reply{200, {}, "landed"};
  };
  Request r = get("/a/b");
  r.follow_redirects = false;
  std::vector<long> heads;
  r.on_head = record_heads(heads);
  auto response = fetch(std::move(r));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 301);
  EXPECT_EQ(response->redirect_url, server.base() + "/c?x=1");
  EXPECT_EQ(heads, std::vector<long>{301}) << "the redirect's head is the final one";
  // The target is only reported, never requested.
  EXPECT_EQ(server.requests().size(), 1u);

  auto followed = fetch(get("/a/b"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  // Once redirects have been followed to the end there is no target left to report.
  EXPECT_EQ(followed->redirect_url, std::nullopt);
}

TEST_F(HttpClientTest, CollectedBodyAboveTheCapFails) {
  struct Case {
    std::size_t size;
    bool chunked;  // without a length the cap is met while the body arrives
    bool fits;
  };
  // The cap is inclusive: 10 bytes fit and 11 do not, whether or not the length was announced. The
  // last case is far above the cap and still gives the same error.
  for (const auto& c : std::vector<Case>{{10, false, true}, {11, false, false}, {10, true, true}, {11, true, false},
                                         {500'000, true, false}}) {
    answer = [&](const Seen&) { return Reply{200, {}, pattern(c.size), c.chunked}; };
    Request r = get("/capped");
    r.max_body = 10;
    auto response = fetch(std::move(r));
    if (c.fits) {
      ASSERT_TRUE(response) << c.size;
      EXPECT_EQ(response->body, pattern(c.size));
      continue;
    }
    ASSERT_FALSE(response) << c.size;
    EXPECT_EQ(response.error().message(), "response body exceeds 10 bytes");
    EXPECT_TRUE(is_failure(response.error(), Failure::body_too_large));
  }
}

TEST_F(HttpClientTest, GzipBodiesAreDecoded) {
  const auto data = pattern(200'000);
  answer = [&](const Seen&) { return Reply{200, {{"Content-Encoding", "gzip"}}, gzip(data)}; };
  auto response = fetch(get("/zipped"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, data);
  // The request sets no such header itself, so the client must be the one offering gzip.
  auto accepted = server.requests().back().header("accept-encoding");
  ASSERT_TRUE(accepted);
  EXPECT_NE(accepted->find("gzip"), std::string::npos);
}

// Lets the server send 100 of 1000 bytes and then fall silent, and moves the simulated clock to
// just before and exactly onto the limit. The kind of error must tell which limit fired.
TEST_F(HttpClientTest, LimitsRunOnTheClientsClock) {
  answer = [](const Seen&) { return Reply{200, {}, pattern(1000), false, 100}; };
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> stall;
    std::string text;
  };
  // In the last case both limits are set and the shorter one must win, with its own text.
  for (const auto& c : std::vector<Case>{{"whole request", seconds(20), std::nullopt, "timed out after 20000 ms"},
                                         {"stalled body", std::nullopt, seconds(20), "no data for 20000 ms"},
                                         {"stall before the whole limit", seconds(60), seconds(20),
                                          "no data for 20000 ms"}}) {
    // The server's counters add up over the cases, so each case compares with the value at its
    // start. Every earlier case stalled once and was closed once, so this baseline also serves for
    // closed_by_client below.
    const int stalled_before = server.stalled();
    // Atomic and shared: the sink adds to it while the condition below reads it, and each holds
    // the same counter.
    auto received = std::make_shared<std::atomic<std::size_t>>(0);
    Request r = get("/slow");
    r.timeout = c.timeout;
    r.stall_limit = c.stall;
    r.sink = [received](std::string_view piece) -> Result<void> {
      *received += piece.size();
      return {};
    };
    auto handle = start([&]() { return client.request(r); });
    // Both conditions have to hold before the clock moves. If a piece were still on its way, it
    // would count as fresh data after the advance and push the stall limit back.
    pump_until([&] { return server.stalled() > stalled_before && *received == 100; });
    // The limits count from the request's start and the last piece: time
    // stood still since then, so just short of 20 s nothing has fired.
    clock.advance(seconds(20) - std::chrono::milliseconds(1));
    EXPECT_FALSE(handle.is_finished()) << c.name;
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(handle.is_finished()) << c.name;
    auto result = finish(handle);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.text) << c.name;
    // Only the whole-request limit counts as a timeout; a stall is a failure kind of its own.
    EXPECT_EQ(rt::is_timeout(result.error()), c.stall == std::nullopt) << c.name;
    EXPECT_EQ(is_failure(result.error(), Failure::stalled), c.stall.has_value()) << c.name;
    // The transfer is ended too: its connection is closed.
    pump_until([&] { return server.closed_by_client() > stalled_before; });
  }
}

TEST_F(HttpClientTest, ConnectLimitRunsOnTheClientsClock) {
  // A listener whose queue is full leaves a new connection unanswered.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor full(io);
  full.open(boost::asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port, which is read back when the address is built below.
  full.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  boost::asio::ip::tcp::socket queued(io);
  // Takes the one place that a backlog of 0 still leaves on Linux. It is never accepted, so the
  // place stays taken while the client tries to connect.
  queued.connect(full.local_endpoint());
  Request r = at("http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/");
  r.connect_timeout = std::chrono::seconds(3);
  // Much longer than the connect limit, so the error at 3 s can only come from the connect limit.
  r.timeout = std::chrono::seconds(60);
  auto handle = start([&]() { return client.request(r); });
  clock.advance(std::chrono::seconds(3) - std::chrono::milliseconds(1));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(handle.is_finished());
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no connection within 3000 ms");
  EXPECT_TRUE(is_failure(result.error(), Failure::connect_timeout));
}

TEST_F(HttpClientTest, ArrivingDataMovesTheStallLimit) {
  // The server answers 6 s in (head and 10 bytes), then sends 10 bytes more
  // 6 s later: the limit counts from the last of them each time, never from
  // the start or the head.
  std::promise<void> answer_now;
  // The two promises hold the server at set points: the first before it answers at all, the second
  // before it sends more of the body. The clock can then be moved while nothing is arriving.
  std::promise<void> more_now;
  // Shared futures can be copied, which lets the reply's callback keep its own.
  auto answer_go = answer_now.get_future().share();
  auto more_go = more_now.get_future().share();
  std::atomic<bool> asked{false};
  answer = [&](const Seen&) {
    // Tells the test that the request has reached the server, so the first 6 s pass with the
    // request really waiting.
    asked = true;
    answer_go.wait();
    Reply reply{200, {}, pattern(1000), false, 10};
    reply.before_more = [more_go] { more_go.wait(); };
    return reply;
  };
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  Request r = get("/late");
  // With no whole-request limit, only the stall limit can end this transfer.
  r.timeout = std::nullopt;
  r.stall_limit = std::chrono::seconds(10);
  r.sink = [received](std::string_view piece) -> Result<void> {
    *received += piece.size();
    return {};
  };
  auto handle = start([&]() { return client.request(r); });
  pump_until([&] { return asked.load(); });
  clock.advance(std::chrono::seconds(6));
  answer_now.set_value();
  // Waits for the first 10 bytes to reach the sink before time moves on, so the limit is counted
  // from second 6.
  pump_until([&] { return *received == 10; });
  clock.advance(std::chrono::seconds(6));
  EXPECT_FALSE(handle.is_finished()) << "12 s from the start, 6 s from the head";
  more_now.set_value();
  pump_until([&] { return *received == 20; });
  // The last piece came at second 12, so the limit falls at 22. This step reaches second 21 and
  // the next one exactly 22.
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(handle.is_finished()) << "15 s from the head, 9 s from the last piece";
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(handle.is_finished());
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no data for 10000 ms");
}

// Cancels once through a token and once by aborting the task, each time with 5000 of 100000 bytes
// delivered, so the transfer is in the middle of its body.
TEST_F(HttpClientTest, CancellingTheAwaitingTaskEndsTheTransferMidBody) {
  answer = [](const Seen&) { return Reply{200, {}, pattern(100'000), false, 5000}; };
  for (bool by_token : {false, true}) {
    const int stalled_before = server.stalled();
    auto received = std::make_shared<std::atomic<std::size_t>>(0);
    Request r = get("/cancel");
    r.sink = [received](std::string_view piece) -> Result<void> {
      *received += piece.size();
      return {};
    };
    rt::CancellationToken token;
    auto handle = start([&, r]() -> rt::Awaitable<Result<Response>> {
      // Ties the request to the token, so cancelling the token ends the wait while the task itself
      // runs on and returns the error.
      if (by_token) co_return co_await rt::with_cancel(token, client.request(r));
      co_return co_await client.request(r);
    });
    pump_until([&] { return *received == 5000; });
    if (by_token) token.cancel();
    else handle.abort();
    // Gives the task its turn to end; the clock is not moved, so no limit can be what finishes it.
    runtime.run_ready();
    ASSERT_TRUE(handle.is_finished());
    auto result = finish(handle);
    // "cancelled" from the token, "task aborted" from the abort.
    ASSERT_FALSE(result);
    // The two texts differ, but both must be recognised as a cancellation.
    EXPECT_TRUE(rt::is_cancelled(result.error())) << result.error().message();
    // The client closed the connection; nothing more reached the sink.
    pump_until([&] { return server.closed_by_client() > stalled_before; });
    EXPECT_EQ(*received, 5000u);
  }
  // The client goes on serving.
  answer = [](const Seen&) { return Reply{200, {}, "fine"}; };
  // Uses the same client, so two cancelled transfers must leave it able to work.
  auto after = fetch(get("/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClientTest, ShutdownEndsTransfersInFlightAndRefusesNewOnes) {
  answer = [](const Seen&) { return Reply{200, {}, pattern(1000), false, 10}; };
  std::vector<rt::JoinHandle<Result<Response>>> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(start([&]() { return client.request(get("/held")); }));
  // All three transfers have to be open and waiting on the server before the shutdown, or it would
  // not be tested against transfers in flight.
  pump_until([&] { return server.stalled() == 3; });
  client.shutdown();
  // Lets the awaiting tasks resume with their error before the handles are looked at.
  runtime.run_ready();
  for (auto& h : handles) {
    ASSERT_TRUE(h.is_finished());
    auto result = finish(h);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");
  }
  pump_until([&] { return server.closed_by_client() == 3; });
  auto later = fetch(get("/later"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(rt::is_cancelled(later.error()));
  // Still three: the late request was turned away without reaching the server.
  EXPECT_EQ(server.requests().size(), 3u);
}

// Errors that come from libcurl itself are handed on in its own words.
TEST_F(HttpClientTest, ConnectionFailuresKeepLibcurlsText) {
  // The name goes through libcurl's resolver thread, whose wake-up socket
  // the client watches like the others.
  auto unresolved = fetch(at("https://nonexistent.invalid/"));
  // The top-level domain .invalid is reserved and never resolves, so the outcome doesn't depend on
  // a real host.
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "Could not resolve host: nonexistent.invalid");
  // Nothing listens on port 1 of loopback.
  auto refused = fetch(at("http://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  // Only the beginning is compared, since libcurl's text goes on with details that can vary, such
  // as the time taken.
  EXPECT_TRUE(refused.error().message().starts_with("Failed to connect to 127.0.0.1 port 1"))
      << refused.error().message();
}

TEST_F(HttpClientTest, PlainHttpRules) {
  // Leaves allow_loopback_http at its default, which must be to refuse even loopback.
  Client strict{ex, ClientOptions{.clock = clock}};
  auto refused = rt::block_on(runtime, strict.request(get("/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing plain http to 127.0.0.1: only https is allowed");

  // This client does allow loopback http, so the refusal is about the address, and its text says
  // so.
  auto elsewhere = fetch(at("http://192.0.2.7:8080/"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(),
            "refusing plain http to 192.0.2.7: plain http goes to loopback addresses only");

  // A redirect away from loopback is refused before any connection is made.
  answer = [](const Seen&) { return Reply{302, {{"Location", "http://192.0.2.7:8080/stolen"}}, ""}; };
  // The first address is loopback and passes; the rule has to be applied again to the redirect's
  // target.
  auto redirected = fetch(get("/go"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message(),
            "refusing plain http to 192.0.2.7: plain http goes to loopback addresses only");
  EXPECT_TRUE(is_failure(redirected.error(), Failure::plain_http_refused));
  // And one to another scheme is not followed at all.
  answer = [](const Seen&) { return Reply{302, {{"Location", "file:///etc/passwd"}}, ""}; };
  auto to_file = fetch(get("/file"));
  ASSERT_FALSE(to_file);
  // Just /go and /file arrived. The two requests refused at the start never reached the server,
  // and neither redirect led to another request.
  EXPECT_EQ(server.requests().size(), 2u);
}


TEST_F(HttpClientTest, ADirectRequestIgnoresTheEnvironmentsProxy) {
  // A proxy that refuses every connection, named the way libcurl reads it.
  struct ProxyEnv {
    // An empty optional means the variable was not set, which is kept apart from one set to an
    // empty string, so that it is unset again afterwards.
    std::optional<std::string> http_proxy, no_proxy, upper_no_proxy;
    static std::optional<std::string> get(const char* name) {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
      if (v) ::setenv(name, v->c_str(), 1);
      else ::unsetenv(name);
    }
    // The old values are read in the initialisers, before the body changes the environment. Both
    // spellings of no_proxy are cleared because an entry for loopback there would bypass the proxy
    // and make the first request succeed.
    ProxyEnv() : http_proxy(get("http_proxy")), no_proxy(get("no_proxy")), upper_no_proxy(get("NO_PROXY")) {
      ::setenv("http_proxy", "http://127.0.0.1:1", 1);
      ::unsetenv("no_proxy");
      ::unsetenv("NO_PROXY");
    }
    // Restores the environment on every way out of the test, including the early return of a
    // failed ASSERT, so that later tests in the process don't inherit the proxy.
    ~ProxyEnv() {
      put("http_proxy", http_proxy);
      put("no_proxy", no_proxy);
      put("NO_PROXY", upper_no_proxy);
    }
  } proxy_env;
  // Shows that the proxy setting is really in force; without this failure the success below would
  // prove nothing.
  EXPECT_FALSE(fetch(get("/through-the-proxy")));
  Request direct = get("/straight");
  // The only difference from the request that failed, apart from the path.
  direct.direct = true;
  auto response = fetch(std::move(direct));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "ok");
}

}  // namespace
}  // namespace tessarin::http
