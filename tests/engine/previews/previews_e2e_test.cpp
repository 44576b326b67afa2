// Previews through the real engine program: a chat whose folder runs a
// Python dev server gets a WatchPreviews item listing it; the page loads
// through port 7331 (also in headless Chromium); restarted on another port,
// also across an engine restart, the server keeps its id and host name;
// stopped, its host answers 502. Port 7331 is fixed, so the test runs
// itself again in a network namespace of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/previews/catalog.hpp"
#include "engine/previews/proxy.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Drives the preview feature from outside, against real processes and the fixed proxy port. Each
// test first calls isolated_or_rerun: the outer run starts the same test binary in a separate
// network namespace and returns, and the inner run, marked by an environment variable, does the
// work. There DevServer starts Python servers, item_where waits for the engine to list them, and
// get fetches pages through the proxy by host name. The second test runs the proxy inside the test
// process to see how it copes with an occupied port.
constexpr const char* inside_flag = "TESSARIN_PREVIEWS_OWN_NETNS";

// Runs this test again under scripts/isolate; true when this is that run.
bool isolated_or_rerun() {
  // Just the variable's presence counts. Without this exit the inner run would start itself again
  // without end.
  if (std::getenv(inside_flag)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite and name together select exactly this test, so the inner run doesn't repeat the whole
  // binary.
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // The link to the running binary is resolved here, because inside the shell command
  // /proc/self/exe would name a different program.
  const std::string command = std::string(inside_flag) + "=1 " + TESSARIN_SOURCE_DIR + "/scripts/isolate " +
                              std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=" + filter;
  const int rc = std::system(command.c_str());
  // The inner run's exit status is the only result that reaches the outer test, so anything but 0
  // must fail it.
  EXPECT_EQ(rc, 0) << command;
  return false;
}

std::uint16_t free_port() {
  asio::io_context io;
  // Binding to port 0 makes the system pick an unused port. The acceptor closes on return, which
  // leaves the number free for a server to bind.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// python3 -m http.server in `dir`, its working folder; killed when dropped.
class DevServer {
public:
  DevServer(const std::filesystem::path& dir, std::uint16_t port, bool websocket_echo = false) : port_(port) {
    pid_ = fork();
    if (pid_ == 0) {
      // The folder is set before exec, so Python inherits it. It is what http.server serves and
      // what ties the server to the chat's folder.
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int null = open("/dev/null", O_WRONLY);
      // Sends the server's request log and warnings away from the test's own output.
      dup2(null, 1);
      dup2(null, 2);
      const std::string p = std::to_string(port);
      if (websocket_echo) {
        // The optional path argument lets the handler work whether the websockets library calls it
        // with one argument or two.
        const std::string script =
            "import asyncio, websockets\n"
            "async def echo(ws, path=None):\n"
            "    async for m in ws:\n"
            "        await ws.send(m)\n"
            "async def main():\n"
            "    async with websockets.serve(echo, '127.0.0.1', " + p + "):\n"
            "        await asyncio.Future()\n"
            "asyncio.run(main())\n";
        execl("/usr/bin/python3", "python3", "-c", script.c_str(), nullptr);
      } else {
        execl("/usr/bin/python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", nullptr);
      }
      // Reached only when exec fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
  }
  ~DevServer() { stop(); }
  void stop() {
    // Makes stop repeatable, so the destructor may follow an explicit call. It also covers a
    // failed fork: kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waiting reaps the child, so the process is gone and its port no longer served when stop
    // returns.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }
  // Waits until the server answers HTTP, so that discovery's first probe of
  // it succeeds however slowly the machine starts Python.
  bool answering() const {
    // 400 tries with pauses of 50 ms give Python about 20 seconds to start. Each try uses a new
    // socket, as the previous one may have failed halfway.
    for (int i = 0; i < 400; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
      if (!ec) {
        asio::write(s, asio::buffer(std::string("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n")), ec);
        char head[5] = {};
        if (!ec) asio::read(s, asio::buffer(head), ec);
        // The five bytes "HTTP/" suffice and the status is ignored, so the WebSocket server passes
        // with whatever it replies to a plain HEAD.
        if (!ec && std::string_view(head, 5) == "HTTP/") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

private:
  pid_t pid_ = -1;
  std::uint16_t port_;
};

// GET / on the proxy with `host`.
http::response<http::string_body> get(const std::string& host) {
  asio::io_context io;
  tcp::socket s(io);
  // This overload throws when nothing listens on the port, so a missing proxy ends the test at
  // once.
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), 7331));
  // All previews share one address and port; the Host header is what selects the server.
  const std::string raw = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(raw));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buffer, res, ec);
  return res;
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A command that can't be started gives empty output, and the caller's search for the page text
  // then fails.
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  while (auto n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

// The parts of a listing the tests compare: the port changes with each restart, while id and
// hostname must not.
struct Listed {
  std::string id;
  std::string hostname;
  std::uint64_t port = 0;
};

// Gives nothing when the list is absent, not an array or empty, so the same call serves to wait
// for a server and to wait for its removal.
std::optional<Listed> first_service(const json::Value& item) {
  const auto* services = item.find("services");
  if (!services || !services->is_array() || services->as_array().empty()) return std::nullopt;
  const auto& s = services->as_array()[0];
  return Listed{s.find("id")->as_string(), s.find("hostname")->as_string(), s.find("port")->as_uint()};
}

TEST(PreviewsE2e, ADevServerInAChatsFolderIsListedProxiedAndKeepsItsName) {
  if (!isolated_or_rerun()) return;
  apps::testing::RunningEngine e;
  const auto project = e.home.home / "Shop Site";
  std::filesystem::create_directories(project);
  std::ofstream(project / "index.html") << "<html><body><h1 id=\"t\">preview works</h1></body></html>";
  // The server must answer before the engine starts, so that the engine finds it ready.
  DevServer first(project, free_port());
  ASSERT_TRUE(first.answering());
  e.start();
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"chat-1","deviceId":")" + e.device + R"(","cwd":")" +
                                 project.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  EXPECT_EQ(e.call("WatchPreviews", R"({"chatId":"nope"})"), R"(err: "Project session not found")");

  // Each watch needs its own id on the connection: 500 here, 510 for the WebSocket chat and 501
  // after the engine restart.
  const std::uint64_t watch = 500;
  e.client->send(watch, "WatchPreviews", R"({"chatId":"chat-1"})");
  // Earlier items may list no server yet, so this waits for one with the right port. Comparing
  // ports matters again later, when an item could still show the stopped server.
  auto item = e.client->item_where(watch, [&](const json::Value& v) {
    auto s = first_service(v);
    return s && s->port == first.port();
  }, std::chrono::seconds(45));
  auto listed = first_service(item);
  ASSERT_TRUE(listed) << json::write(item) << e.engine->err();
  EXPECT_EQ(item.find("proxyPort")->as_uint(), 7331u);
  EXPECT_TRUE(item.find("error")->is_null()) << json::write(item);
  EXPECT_EQ(item.find("projectName")->as_string(), "Shop Site");
  EXPECT_FALSE(item.find("remote")->as_bool());
  // The folder name forms the second label: "Shop Site" becomes "shop-site".
  EXPECT_TRUE(listed->hostname.ends_with(".shop-site.localhost")) << listed->hostname;
  // Kept for the whole test, so the last requests prove that the first host name still works.
  const std::string authority = listed->hostname + ":7331";

  auto page = get(authority);
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("preview works"), std::string::npos) << page.body();
  // A real browser resolves the .localhost name itself.
  const auto dom = run_output("chromium --headless --no-sandbox --disable-gpu --dump-dom http://" + authority +
                              "/ 2>/dev/null");
  EXPECT_NE(dom.find("preview works"), std::string::npos) << dom;

  // A WebSocket dev server in another chat's folder echoes through the proxy.
  const auto sockets = e.home.home / "sockets";
  std::filesystem::create_directories(sockets);
  DevServer echo(sockets, free_port(), true);
  ASSERT_TRUE(echo.answering());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"chat-ws","deviceId":")" + e.device + R"(","cwd":")" +
                                 sockets.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  e.client->send(watch + 10, "WatchPreviews", R"({"chatId":"chat-ws"})");
  // Any listed service will do here, since one server runs in this folder.
  auto ws_item = e.client->item_where(watch + 10, [](const json::Value& v) { return first_service(v).has_value(); },
                                      std::chrono::seconds(45));
  auto ws_service = first_service(ws_item);
  ASSERT_TRUE(ws_service) << json::write(ws_item) << e.engine->out() << e.engine->err();
  {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), 7331));
    // The handshake passes through the proxy, again chosen by host name, so the echo below proves
    // that the upgraded connection carries data both ways.
    ws.handshake(ws_service->hostname + ":7331", "/");
    ws.text(true);
    ws.write(asio::buffer(std::string("echo me")));
    beast::flat_buffer msg;
    ws.read(msg);
    EXPECT_EQ(beast::buffers_to_string(msg.data()), "echo me");
    ws.close(beast::websocket::close_code::normal);
  }
  e.client->cancel(watch + 10);

  // Restarted on another port: same id and host name.
  first.stop();
  DevServer second(project, free_port());
  ASSERT_TRUE(second.answering());
  item = e.client->item_where(watch, [&](const json::Value& v) {
    auto s = first_service(v);
    return s && s->port == second.port();
  }, std::chrono::seconds(45));
  auto again = first_service(item);
  ASSERT_TRUE(again) << json::write(item);
  EXPECT_EQ(again->id, listed->id);
  EXPECT_EQ(again->hostname, listed->hostname);

  // Across an engine restart as well.
  e.client->cancel(watch);
  // The engine stops before the server does, so it never sees the switch to the third port. The id
  // and host name can then come only from what it kept across the restart.
  e.stop();
  second.stop();
  DevServer third(project, free_port());
  ASSERT_TRUE(third.answering());
  e.start();
  ASSERT_TRUE(e.client);
  // The earlier watch ended with the old engine, so the new one has to be asked again.
  e.client->send(watch + 1, "WatchPreviews", R"({"chatId":"chat-1"})");
  item = e.client->item_where(watch + 1, [&](const json::Value& v) {
    auto s = first_service(v);
    return s && s->port == third.port();
  }, std::chrono::seconds(45));
  auto restarted = first_service(item);
  ASSERT_TRUE(restarted) << json::write(item);
  EXPECT_EQ(restarted->id, listed->id);
  EXPECT_EQ(restarted->hostname, listed->hostname);
  EXPECT_EQ(get(authority).result_int(), 200);

  // Stopped: the host answers 502 with what to do.
  third.stop();
  (void)e.client->item_where(watch + 1, [&](const json::Value& v) { return !first_service(v); },
                             std::chrono::seconds(45));
  // Asked only after an item without services has arrived, so the 502 comes from a preview known
  // to be stopped.
  auto gone = get(authority);
  EXPECT_EQ(gone.result_int(), 502);
  EXPECT_EQ(gone.body(), "This preview is not running. Start the project's dev server and try again.");
  e.stop();
}

TEST(PreviewsOnPort7331, ASquatterIsReportedUntilItLeaves) {
  if (!isolated_or_rerun()) return;
  test::TempDir dir;
  auto catalog = *PreviewCatalog::open(dir.path() / "previews.json", "dev", "Box");
  asio::io_context io;
  // The port is taken before the proxy starts, so its first attempt to listen must fail. The
  // pointer allows the listener to be closed midway.
  auto squatter = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 7331));
  rt::Runtime runtime;
  rt::CancellationToken stop;
  auto proxy = rt::spawn(runtime.executor(), serve_local_previews({.catalog = catalog, .stop = stop, .clock = rt::system_clock()}));
  // Polls for up to 2.5 seconds, as the proxy reports its failure from another thread.
  for (int i = 0; i < 500 && !catalog->snapshot().error; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(catalog->snapshot().error, "Local previews could not listen on port 7331: Address already in use");
  // The port stays listed even while the proxy can't listen on it.
  EXPECT_EQ(catalog->snapshot().proxy_port, 7331);
  squatter.reset();
  // Retried every 2 seconds: listening soon after, the message cleared.
  for (int i = 0; i < 100 && catalog->snapshot().error; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(catalog->snapshot().error, std::nullopt);
  tcp::socket probe(io);
  boost::system::error_code ec;
  // A cleared message alone doesn't prove a listener, so the port is tried directly.
  probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), 7331), ec);
  EXPECT_FALSE(ec) << ec.message();
  // Cancelled and then joined, so the proxy has ended before the runtime and the catalog go out of
  // scope.
  stop.cancel();
  (void)rt::block_on(runtime, proxy.join());
}

}  // namespace
}  // namespace tessarin::engine::previews
