// The local proxy against a real dev server on loopback: routing by host,
// header rewrites, the 502 texts, WebSocket relays, CONNECT tunnels and the
// client check. The proxy listens on a free port here; the engine's is 7331.
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/previews/catalog.hpp"
#include "engine/previews/http_probe.hpp"
#include "engine/previews/local_services.hpp"
#include "engine/previews/preview_mux.hpp"
#include "engine/previews/proxy.hpp"
#include "engine/previews/socket_diag.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A dev server on a thread: "/redirect" answers 302 to its own localhost
// address, "/upgrade" answers 101 to anything, "/ws" is a WebSocket echo,
// "/big" and "/big-chunked" answer a MiB with a length and in chunks,
// every other path answers 200 with the request's head as its body. After
// a path under "/keep" the connection stays open for the next request;
// after any other it closes. It counts the connections it accepted.
class DevServer {
public:
  // Binds to port 0 and reads the chosen port back before the thread starts, so the port is
  // settled by the time a connection thread copies it.
  DevServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~DevServer() {
    // The accept loop blocks in the kernel and does not notice the flag by itself. The flag is set
    // first and a throwaway connection then wakes the loop; the other way round, the loop could
    // count that connection and go back to waiting, and join would hang.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  static std::string big_body() {
    std::string body(1 << 20, 'x');
    // Marks the start of each 4096-byte page with the next letter, 'a' at 0, 'b' at 4096 and so on
    // round the alphabet, 256 marks in all. A dropped page or two swapped neighbours then change
    // the body, which a run of plain x would hide.
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    return body;
  }

private:
  void run() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The flag is looked at again after accept, so the destructor's wake-up connection is
      // neither counted nor served.
      if (ec || stopping_) return;
      ++connections_;
      // Each connection gets its own thread, because one that is kept open would otherwise block
      // the next accept. The thread owns the socket and a copy of the port and does not touch the
      // server object.
      std::thread([s = std::move(socket), port = port_]() mutable {
        while (serve(s, port)) {
        }
      }).detach();
    }
  }
  // One request; whether the connection serves another.
  static bool serve(tcp::socket& socket, std::uint16_t port) {
    // The buffer lives for one request. Bytes read beyond that request are lost, so a client has
    // to wait for the answer before it sends the next one on the same connection.
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return false;
    if (req.target() == "/big" || req.target() == "/big-chunked") {
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = big_body();
      // prepare_payload sets Content-Length from the body. The chunked answer carries no length,
      // which makes the proxy handle both framings of the same bytes.
      if (req.target() == "/big") res.prepare_payload();
      else res.chunked(true);
      http::write(socket, res, ec);
      // After a big body the connection goes on to another request, unless the write failed.
      return !ec;
    }
    if (req.target() == "/ws") {
      // The stream takes the socket over, so this branch has to end with false: the caller's
      // socket is empty from here on.
      beast::websocket::stream<tcp::socket> ws(std::move(socket));
      // The upgrade request has already been read, so it is handed over; a plain accept would wait
      // for a second one.
      ws.accept(req, ec);
      while (!ec) {
        beast::flat_buffer msg;
        ws.read(msg, ec);
        if (ec) break;
        // Echoes go out as text whatever kind of message came in.
        ws.text(true);
        ws.write(msg.data(), ec);
      }
      return false;
    }
    if (req.target() == "/unframed") {
      // No length, no chunks: the body ends with the connection.
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello")), ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return false;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    if (req.target() == "/redirect") {
      res.result(http::status::found);
      // Names the server by localhost and its own port, as a dev server that knows nothing of the
      // proxy would.
      res.set(http::field::location, "http://localhost:" + std::to_string(port) + "/login?next=1");
    } else if (req.target() == "/other-port") {
      res.result(http::status::found);
      // Appending a zero gives a port that begins with the server's own digits: 5173 becomes
      // 51730. A comparison by prefix would wrongly take it for the same address.
      res.set(http::field::location, "http://localhost:" + std::to_string(port) + "0/x");
    } else if (req.target() == "/upgrade") {
      // The 101 is sent whether or not the request asked for an upgrade.
      res.result(http::status::switching_protocols);
      res.set(http::field::upgrade, "foo");
      res.set(http::field::connection, "upgrade");
      http::write(socket, res, ec);
      return false;
    }
    std::ostringstream head;
    // Writes the request line and headers as they arrived here, so a test can read from the answer
    // what the proxy forwarded, added or removed.
    head << req.base();
    res.body() = head.str() + "|body=" + req.body();
    res.prepare_payload();
    http::write(socket, res, ec);
    // Leaves without the shutdown below, so the caller's loop reads the next request from the same
    // socket.
    if (!ec && req.target().starts_with("/keep")) return true;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    return false;
  }

  // Declared ahead of the acceptor, which is built from it; members are initialised in the order
  // of their declaration.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // The accept thread writes this while the test thread reads it, hence atomic; the same goes for
  // the stop flag.
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The dev server runs on threads of the test program, so the process that owns its port is this
// one. Its start time is computed with the production functions, because a later check compares it
// for equality.
std::uint64_t own_start_ms() {
  auto text = fs::read_file("/proc/self/stat");
  auto fields = proc_stat_fields(*text);
  return process_started_ms(*fields, proc_boot_clock());
}

// Starts a dev server, registers it in a fresh catalog as a local service and runs the proxy in
// front of it. A test that needs another client check, clock or route calls TearDown, puts a new
// token in stop, changes the setting and calls start again; start reads these settings once.
class Proxy : public ::testing::Test {
protected:
  void SetUp() override {
    catalog = *PreviewCatalog::open(dir.path() / "previews.json", "dev-a", "Desk");
    PreviewCandidate c;
    c.root = dir.path() / "web";
    c.process.cwd = c.root;
    c.process.args = {"node", "server.js"};
    c.process.addr = Endpoint(asio::ip::address_v4::loopback(), server.port());
    // Pid and start time together identify the process behind the port. They have to be the real
    // ones, or the proxy refuses to connect.
    c.process.pid = static_cast<std::uint32_t>(getpid());
    c.process.started_at_ms = own_start_ms();
    ASSERT_TRUE(catalog->refresh_local({c}));
    // The hostname is given by the catalog, so it can be read only after the refresh has added the
    // service.
    host = catalog->snapshot().services.at(0).hostname;
    start(client_is_engine_user);
  }
  void TearDown() override {
    // Cancelling comes first, since the proxy runs until its token is cancelled and join would
    // otherwise wait for good. The multiplexer's tasks share that token and are waited for last.
    stop.cancel();
    if (task) (void)rt::block_on(runtime, task->join());
    rt::block_on(runtime, mux_tasks.wait());
  }
  void start(ClientCheck check) {
    auto local = std::make_shared<LocalPreviewServices>(catalog);
    // The direct route: connects to the service by id and passes a failure on unchanged, so its
    // message can reach the client. The upgrade flag makes no difference here.
    PreviewStreamOpener opener = [local](const PreviewService& s, bool) -> rt::Awaitable<Result<ServiceStream>> {
      Result<Socket> connected = co_await local->connect(s.id);
      if (!connected) co_return std::unexpected(connected.error());
      co_return ServiceStream(std::move(*connected));
    };
    // As another device's services are reached: a stream of a multiplexed
    // connection, here the loopback pair.
    if (through_mux) {
      auto mux = start_loopback_pair(runtime.executor(), local, stop, rt::system_clock(), mux_tasks).value();
      opener = [mux](const PreviewService& s, bool upgrade) -> rt::Awaitable<Result<ServiceStream>> {
        Result<PreviewStream> stream = co_await mux.open_stream(s.id, upgrade);
        if (!stream) co_return std::unexpected(stream.error());
        co_return ServiceStream(std::move(*stream));
      };
    }
    ProxyContext context{.catalog = catalog,
                         .open_stream = std::move(opener),
                         .client_check = std::move(check),
                         .stop = stop,
                         .port = 0,
                         .clock = *clock_override};
    // 7331 serves as a marker for "not bound yet". The proxy is asked for port 0, so the reported
    // port changes once it listens; the loop below waits about a second for that, and the
    // assertion after it catches a proxy that never started.
    catalog->set_proxy_status(7331, std::nullopt);  // until this proxy has bound
    task = rt::spawn(runtime.executor(), serve_local_previews(std::move(context)));
    for (int i = 0; i < 500 && catalog->snapshot().proxy_port == 7331; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    port = catalog->snapshot().proxy_port;
    ASSERT_NE(port, 7331);
  }
  tcp::socket connect() {
    // Client sockets use blocking calls only, so nothing has to run this io_context.
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return s;
  }
  // One request's raw text; the whole answer up to its end or close.
  http::response<http::string_body> ask(const std::string& raw) {
    auto s = connect();
    asio::write(s, asio::buffer(raw));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // This form of read throws on an error, so a connection closed without an answer fails the
    // test here and does not yield an empty response.
    http::read(s, buffer, res);
    return res;
  }
  std::string authority() const { return host + ":" + std::to_string(port); }

  test::TempDir dir;
  DevServer server;
  rt::Runtime runtime;
  asio::io_context io;
  std::shared_ptr<PreviewCatalog> catalog;
  rt::CancellationToken stop;
  rt::TaskTracker mux_tasks;
  // Set it before calling start, which chooses the route once.
  bool through_mux = false;
  std::optional<rt::JoinHandle<void>> task;
  std::string host;
  std::uint16_t port = 0;
  const rt::Clock* clock_override = &rt::system_clock();
};

// Sends the host in capitals and expects it to be found all the same and forwarded in the
// catalog's lower-case spelling.
TEST_F(Proxy, RoutesByHostAndRewritesTheRequestHeaders) {
  std::string upper = authority();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // X-Secret is an ordinary header, but Connection names it, which makes it belong to this one
  // hop; it must go together with Connection, Keep-Alive, Upgrade and the proxy credentials. Path,
  // query and body have to arrive unchanged.
  auto res = ask("GET /page?q=1 HTTP/1.1\r\nHost: " + upper +
                 "\r\nConnection: keep-alive, X-Secret\r\nX-Secret: 1\r\nKeep-Alive: 5\r\nUpgrade: h2c\r\n"
                 "Proxy-Authorization: Basic eA==\r\nContent-Length: 4\r\n\r\nping");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  const auto& seen = res.body();
  EXPECT_NE(seen.find("GET /page?q=1 HTTP/1.1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: " + authority()), std::string::npos) << seen;
  EXPECT_NE(seen.find("x-forwarded-host: " + authority()), std::string::npos) << seen;
  EXPECT_NE(seen.find("x-forwarded-proto: http"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("X-Secret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Keep-Alive"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Connection"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Upgrade"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Proxy-Authorization"), std::string::npos) << seen;
  EXPECT_NE(seen.find("|body=ping"), std::string::npos) << seen;
}

TEST_F(Proxy, KeepAliveServesRequestsOneAfterAnother) {
  auto s = connect();
  // One buffer serves all reads on a connection, as a read may already take in bytes that follow
  // the current message.
  beast::flat_buffer buffer;
  // The dev server closes after each /n path, so the client's connection outlives three
  // connections behind it.
  for (int i = 0; i < 3; ++i) {
    const std::string raw = "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n";
    asio::write(s, asio::buffer(raw));
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_NE(res.body().find("GET /n" + std::to_string(i)), std::string::npos);
  }
}

TEST_F(Proxy, AClientConnectionKeepsItsDevServerConnectionAndReplacesOneThatClosed) {
  auto s = connect();
  beast::flat_buffer buffer;
  auto get = [&](const std::string& raw) {
    asio::write(s, asio::buffer(raw));
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    return res;
  };
  auto plain = [&](const std::string& path) { return get("GET " + path + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n"); };
  // Later checks use the difference from this count, so connections made earlier do not matter.
  const int before = server.connections();
  for (const auto* path : {"/keep1", "/keep2", "/keep3"}) {
    auto res = plain(path);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_NE(res.body().find(std::string("GET ") + path), std::string::npos);
  }
  EXPECT_EQ(server.connections() - before, 1);
  // The dev server closes after this one; the next request goes over a new
  // connection without the client seeing anything of it.
  EXPECT_EQ(plain("/last").result_int(), 200);
  auto again = plain("/keep4");
  EXPECT_EQ(again.result_int(), 200);
  EXPECT_NE(again.body().find("GET /keep4"), std::string::npos);
  // The first connection carried /keep1 to /keep3 and /last, and the second carries /keep4. The
  // request with a body then makes three.
  EXPECT_EQ(server.connections() - before, 2);
  // A request with a body is never sent over a kept connection: it could
  // not go again.
  auto posted = get("POST /keep5 HTTP/1.1\r\nHost: " + authority() + "\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_NE(posted.body().find("|body=hi"), std::string::npos);
  EXPECT_EQ(server.connections() - before, 3);
  // Large bodies, with a length and in chunks, come through whole.
  for (const auto* path : {"/big", "/big-chunked", "/big"}) {
    auto res = plain(path);
    EXPECT_EQ(res.result_int(), 200) << path;
    // A plain truth check, because a failing EXPECT_EQ would print two bodies of a MiB each.
    EXPECT_TRUE(res.body() == DevServer::big_body()) << path << " gave " << res.body().size() << " bytes";
  }
}

TEST_F(Proxy, ABodyThatEndsWithItsConnectionIsChunkedForKeepAliveClients) {
  auto s = connect();
  beast::flat_buffer buffer;
  asio::write(s, asio::buffer("GET /unframed HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n"));
  http::response<http::string_body> first;
  http::read(s, buffer, first);
  EXPECT_EQ(first.body(), "hello");
  // With neither length nor chunks, closing would be the only way to mark the end. The proxy puts
  // the body into chunks, so the client sees where it ends and the connection can go on.
  EXPECT_TRUE(first.chunked());
  // The same connection serves the next request.
  asio::write(s, asio::buffer("GET /next HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n"));
  http::response<http::string_body> second;
  http::read(s, buffer, second);
  EXPECT_NE(second.body().find("GET /next"), std::string::npos);

  // An HTTP/1.0 client gets the bytes and the end of the connection.
  auto old = connect();
  // HTTP/1.0 has no chunks, so even though this client asks for keep-alive, the close has to mark
  // the end of the body.
  asio::write(old, asio::buffer("GET /unframed HTTP/1.0\r\nHost: " + authority() + "\r\nConnection: keep-alive\r\n\r\n"));
  std::string raw;
  boost::system::error_code ec;
  asio::read(old, asio::dynamic_buffer(raw), ec);
  // Reading goes on until an error, and end of file is the expected one: the proxy closed in good
  // order after the last byte.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(raw.ends_with("\r\n\r\nhello")) << raw;
  EXPECT_EQ(raw.find("chunked"), std::string::npos) << raw;
}

TEST_F(Proxy, FailuresAreAnswered502WithTheirMessage) {
  struct Case {
    std::string raw;
    std::string body;
  };
  // The cases fail at different stages. A Host without a port does not name the proxy's port,
  // 99999 is beyond 65535, and an absolute URL is refused even when it names the right host.
  // CONNECT needs both a known host and the proxy's port. The last case does reach the dev server,
  // whose 101 answers a request that asked for no upgrade.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "incorrect preview proxy port"},
      {"GET / HTTP/1.1\r\nHost: nobody.web.localhost:" + std::to_string(port) + "\r\n\r\n",
       "This preview is not running. Start the project's dev server and try again."},
      {"GET http://" + authority() + "/ HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n",
       "only origin-form HTTP requests are supported"},
      {"GET / HTTP/1.1\r\n\r\n", "missing preview hostname"},
      {"GET / HTTP/1.1\r\nHost: " + host + ":99999\r\n\r\n", "invalid port"},
      {"CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n", "unknown preview CONNECT target"},
      {"CONNECT nobody.x.localhost:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "unknown preview CONNECT target"},
      {"GET /upgrade HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n", "unsolicited server upgrade"},
  };
  for (const auto& c : cases) {
    // Each case opens its own connection, so one failure cannot affect the next.
    auto res = ask(c.raw);
    EXPECT_EQ(res.result_int(), 502) << c.raw;
    EXPECT_EQ(res.body(), c.body) << c.raw;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
  }
}

TEST_F(Proxy, RedirectsToTheServersOwnAddressComeBackThroughThePreviewHost) {
  auto res = ask("GET /redirect HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  EXPECT_EQ(res.result_int(), 302);
  // Scheme, host and port are replaced by the preview's; path and query stay. Otherwise the
  // browser would leave the preview for the bare dev server.
  EXPECT_EQ(res[http::field::location], "http://" + authority() + "/login?next=1");
  auto other = ask("GET /other-port HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  // The port differs by one digit at the end, so the address belongs to something else and passes
  // through untouched.
  EXPECT_EQ(other[http::field::location], "http://localhost:" + std::to_string(server.port()) + "0/x");
}

TEST_F(Proxy, WebSocketsEchoThroughTheProxy) {
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake(authority(), "/ws");
  // The short message fits into one piece; the 200000 bytes have to pass through the relay in many
  // and still arrive complete.
  for (const std::string& text : std::vector<std::string>{"hello", std::string(200000, 'x')}) {
    ws.write(asio::buffer(text));
    beast::flat_buffer msg;
    ws.read(msg);
    EXPECT_EQ(beast::buffers_to_string(msg.data()), text);
  }
  // Closing waits for the other side's close frame, so the relay has to carry the end of the
  // conversation in both directions as well.
  ws.close(beast::websocket::close_code::normal);
}

TEST_F(Proxy, RequestsAndWebSocketsGoOverAMultiplexedStream) {
  TearDown();
  // The old token stays cancelled and would stop the new proxy at once, so a fresh one is needed
  // before start.
  stop = rt::CancellationToken();
  through_mux = true;
  start(client_is_engine_user);
  auto res = ask("GET /over HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_NE(res.body().find("GET /over"), std::string::npos);
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake(authority(), "/ws");
  for (const std::string& text : std::vector<std::string>{"hello", std::string(200000, 'x')}) {
    ws.write(asio::buffer(text));
    beast::flat_buffer msg;
    ws.read(msg);
    EXPECT_EQ(beast::buffers_to_string(msg.data()), text);
  }
  ws.close(beast::websocket::close_code::normal);
  // The serving side keeps its reason: the stream is only refused.
  PreviewCandidate c;
  c.root = dir.path() / "web";
  c.process.cwd = c.root;
  c.process.args = {"node", "server.js"};
  c.process.addr = Endpoint(asio::ip::address_v4::loopback(), server.port());
  c.process.pid = static_cast<std::uint32_t>(getpid());
  c.process.started_at_ms = own_start_ms() + 10;  // another run of this pid
  // The service keeps its hostname, so the request is still routed to it, but the recorded start
  // time no longer fits the running process and the connection is refused.
  ASSERT_TRUE(catalog->refresh_local({c}));
  auto refused = ask("GET / HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  EXPECT_EQ(refused.result_int(), 502);
  // Over the multiplexed route the client gets this general text; the direct route names the
  // changed process.
  EXPECT_EQ(refused.body(), "preview service unavailable");
}

TEST_F(Proxy, ConnectTunnelsCarryOrdinaryRequests) {
  auto s = connect();
  const std::string connect_req = "CONNECT " + authority() + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n";
  asio::write(s, asio::buffer(connect_req));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> head;
  // The answer to CONNECT has no body. Without skip, the parser would take what follows the head
  // for one and wait for the connection to end.
  head.skip(true);
  http::read_header(s, buffer, head);
  ASSERT_EQ(head.get().result_int(), 200);
  // After the 200 the same socket carries the tunnel, and an ordinary request goes through it. The
  // buffer is reused below because the header read may have taken in more than the head.
  asio::write(s, asio::buffer("GET /inside HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n"));
  http::response<http::string_body> res;
  http::read(s, buffer, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_NE(res.body().find("GET /inside"), std::string::npos);
}

TEST_F(Proxy, AServerWhoseProcessChangedIsNotReached) {
  auto entry = catalog->local_services().at(0);
  PreviewCandidate c;
  c.root = dir.path() / "web";
  c.process.cwd = c.root;
  c.process.args = {"node", "server.js"};
  c.process.addr = Endpoint(asio::ip::address_v4::loopback(), server.port());
  c.process.pid = static_cast<std::uint32_t>(getpid());
  c.process.started_at_ms = own_start_ms() + 10;  // another run of this pid
  // Registers the same server again with a start time 10 ms off, which is how a reused pid would
  // look. The port still answers, so only the process check can refuse.
  ASSERT_TRUE(catalog->refresh_local({c}));
  auto res = ask("GET / HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_EQ(res.body(), "preview process changed; waiting for rediscovery");
}

TEST_F(Proxy, ConnectionsOfAnotherUserAreClosedWithoutAByte) {
  TearDown();
  stop = rt::CancellationToken();
  // Stands in for a client of another user by refusing everybody.
  start([](const Endpoint&, const Endpoint&) { return false; });
  auto s = connect();
  boost::system::error_code ec;
  // The proxy may have closed before this write, so its error is taken and overwritten; the read
  // below decides.
  asio::write(s, asio::buffer("GET / HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n"), ec);
  char byte = 0;
  const auto n = s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  // Which of the two appears depends on timing: closing with unread request bytes usually resets
  // the connection, closing without them ends it normally.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(Proxy, TheRealClientCheckKnowsThisUsersSockets) {
  // A connection of this process: its client end is this user's.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto accepted = acceptor.accept();
  // Seen from the accepting side, the remote endpoint is the client's end, and that is the socket
  // whose owner counts.
  EXPECT_TRUE(client_is_engine_user(accepted.remote_endpoint(), accepted.local_endpoint()));
  // The kernel's answer and the socket table's agree.
  EXPECT_EQ(tcp_socket_owner(accepted.remote_endpoint(), accepted.local_endpoint()), geteuid());
  auto table = fs::read_file("/proc/net/tcp");
  ASSERT_TRUE(table);
  EXPECT_EQ(socket_owner_uid(*table, false, accepted.remote_endpoint(), accepted.local_endpoint()), geteuid());
  // No connection comes from port 1, so there is no owner to report. The check on the next line
  // then refuses: an unknown owner is treated like a foreign one.
  EXPECT_EQ(tcp_socket_owner(Endpoint(asio::ip::address_v4::loopback(), 1), accepted.local_endpoint()), std::nullopt);
  EXPECT_FALSE(client_is_engine_user(Endpoint(asio::ip::address_v4::loopback(), 1), accepted.local_endpoint()));
}

// Whether the proxy closed `s` without sending anything.
bool closed_without_a_byte(tcp::socket& s) {
  char byte = 0;
  boost::system::error_code ec;
  const auto n = s.read_some(asio::buffer(&byte, 1), ec);
  // A reset counts as well as a normal end, as unread bytes on the proxy's side can turn its close
  // into a reset.
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

TEST_F(Proxy, The129thConnectionIsClosedUntilOneOfThe128Ends) {
  std::vector<tcp::socket> held;
  // These connections send nothing. The limit counts connections and not requests, so idle ones
  // fill it too.
  for (std::size_t i = 0; i < max_proxy_connections; ++i) held.push_back(connect());
  // Let every one of them be accepted before the next.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto extra = connect();
  EXPECT_TRUE(closed_without_a_byte(extra));
  // Ending one connection frees one place; the short wait lets the proxy notice it before the next
  // request takes that place.
  held.front().close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto res = ask("GET / HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
}

TEST_F(Proxy, At128RelaysTheNextUpgradeIsRefusedUntilOneCloses) {
  std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> relays;
  for (std::size_t i = 0; i < max_tunnels; ++i) {
    relays.push_back(std::make_unique<beast::websocket::stream<tcp::socket>>(connect()));
    // The handshake returns once the upgrade has gone through, so each relay is established before
    // the next begins and the limit is reached exactly.
    relays.back()->handshake(authority(), "/ws");
  }
  // Written out by hand so that the refusal can be read as an ordinary response; the WebSocket
  // client would only report a failed handshake.
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + authority() +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  auto refused = ask(upgrade);
  EXPECT_EQ(refused.result_int(), 502);
  // The connection itself is still accepted and answered; it is the upgrade that finds no place.
  EXPECT_EQ(refused.body(), "no permits available");
  relays.front()->close(beast::websocket::close_code::normal);
  relays.erase(relays.begin());
  bool through = false;
  // The place comes free some time after the close, so the request is repeated for about two
  // seconds. A successful try gives its relay up again when ask drops the socket.
  for (int i = 0; i < 100 && !through; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    through = ask(upgrade).result_int() == 101;
  }
  EXPECT_TRUE(through);
}

TEST_F(Proxy, AnIncompleteRequestHeadIsDroppedAfter15SimulatedSeconds) {
  TearDown();
  stop = rt::CancellationToken();
  rt::SimClock sim;
  // The clock has to be in place before start, which passes it to the proxy.
  clock_override = &sim;
  start(client_is_engine_user);
  auto s = connect();
  // The blank line that ends the head is missing, so the proxy goes on waiting for more.
  asio::write(s, asio::buffer("GET / HTTP/1.1\r\nHost: " + authority()));
  // Real time, not simulated: the proxy needs a moment to accept and start its timer. If the clock
  // moved first, the 15 seconds would count from a later point.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sim.advance(std::chrono::seconds(14));
  // A blocking read on an open, silent connection would hang, so the socket is switched to return
  // would_block for this one check.
  s.non_blocking(true);
  char byte = 0;
  boost::system::error_code ec;
  (void)s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);  // still open
  s.non_blocking(false);
  // 14 and 1 make the 15 seconds, which places the limit between the two checks.
  sim.advance(std::chrono::seconds(1));
  EXPECT_TRUE(closed_without_a_byte(s));
  // The simulated clock is a local variable, so the proxy that uses it has to end before this
  // function does.
  TearDown();
  // The fixture calls TearDown once more after the test; the empty handle keeps it from joining
  // the same task twice.
  task.reset();
}

TEST_F(Proxy, ASquatterOnThePortIsReportedAndRetried) {
  // Another program holds a port; the proxy reports it and keeps trying.
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto taken = squatter.local_endpoint().port();
  // A second catalog and token keep this proxy's status and stopping apart from the fixture's own
  // proxy.
  auto second = *PreviewCatalog::open(dir.path() / "second.json", "dev-a", "Desk");
  rt::CancellationToken second_stop;
  // No request is sent to this proxy, so it gets neither a stream opener nor a client check.
  ProxyContext context{
      .catalog = second, .open_stream = {}, .stop = second_stop, .port = taken, .clock = rt::system_clock()};
  auto proxy = rt::spawn(runtime.executor(), serve_local_previews(std::move(context)));
  for (int i = 0; i < 500 && !second->snapshot().error; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(second->snapshot().error, "Local previews could not listen on port " + std::to_string(taken) +
                                          ": Address already in use");
  squatter.close();
  // Allows about four seconds for the next attempt. Success has to clear the error as well as
  // report the port.
  for (int i = 0; i < 400 && second->snapshot().error; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(second->snapshot().error, std::nullopt);
  EXPECT_EQ(second->snapshot().proxy_port, taken);
  // The proxy runs until its token is cancelled, so join would not return without this.
  second_stop.cancel();
  (void)rt::block_on(runtime, proxy.join());
}

}  // namespace
}  // namespace tessarin::engine::previews
