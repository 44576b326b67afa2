// Two engine programs in one network namespace, both linked to the fake
// preview coordinator: B's dev server, in one of B's chats' folders, opens
// through A's proxy on 7331 under A's own host name, over a WebRTC peer
// connection between the two engines; once the coordinator says B is gone,
// A's host name answers 502. (B's proxy cannot bind 7331 beside A's.)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "support/fake_preview_coordinator.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* inside_flag = "TESSARIN_REMOTE_PREVIEWS_OWN_NETNS";

// Runs this test again under scripts/isolate with an extra interface
// holding 127.0.0.2, the address the peers' ICE gathers (libnice skips
// loopback interfaces); true when this is that run.
bool isolated_or_rerun() {
  if (std::getenv(inside_flag)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string command =
      std::string(inside_flag) + "=1 " + TESSARIN_SOURCE_DIR + "/scripts/isolate bash -c '" +
      "(ip link add tpv0 type ifb || ip link add tpv0 type dummy || ip link add tpv0 type veth peer name tpv1) && ip addr add 127.0.0.2/8 dev tpv0 && ip link set tpv0 up && exec \"$0\" "
      "--gtest_filter=" + filter + "' " + std::filesystem::read_symlink("/proc/self/exe").string();
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  return false;
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// python3 -m http.server in `dir`; killed when dropped.
class DevServer {
public:
  DevServer(const std::filesystem::path& dir, std::uint16_t port) : port_(port) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string p = std::to_string(port);
      execl("/usr/bin/python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", nullptr);
      _exit(127);
    }
  }
  ~DevServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  std::uint16_t port_;
};

http::response<http::string_body> get(const std::string& host) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), 7331));
  const std::string raw = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(raw));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buffer, res, ec);
  return res;
}

// The host name of the service on `port`, if listed.
std::optional<std::string> hostname_of(const json::Value& item, std::uint16_t port) {
  const auto* services = item.find("services");
  if (!services || !services->is_array()) return std::nullopt;
  for (const auto& s : services->as_array())
    if (s.find("port")->as_uint() == port) return s.find("hostname")->as_string();
  return std::nullopt;
}

TEST(RemotePreviewsE2e, AnotherEnginesDevServerOpensThroughThisProxy) {
  if (!isolated_or_rerun()) return;
  test::FakePreviewCoordinator coordinator;
  apps::testing::RunningEngine a;
  apps::testing::RunningEngine b;
  for (auto* e : {&a, &b}) {
    e->env["TESSARIN_EDGE_URL"] = coordinator.base();
    e->env["TESSARIN_EDGE_TOKEN"] = coordinator.token();
    e->env["TESSARIN_ORG_ID"] = coordinator.org();
    e->env["TESSARIN_PREVIEW_ICE_SERVERS"] = "none";
  }
  const auto project = b.home.home / "Lap Site";
  std::filesystem::create_directories(project);
  std::ofstream(project / "index.html") << "<html><body><h1>remote preview works</h1></body></html>";
  DevServer server(project, free_port());
  a.start();
  b.start();
  const std::string chat = R"({"op":"createChat","chatId":"chat-b","deviceId":")" + b.device + R"(","cwd":")" +
                           project.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
  ASSERT_EQ(b.call("Mutate", chat), R"({"ok":true})");
  // A knows B's chat as B's: its previews are B's services under A's names.
  ASSERT_EQ(a.call("Mutate", chat), R"({"ok":true})");

  a.client->send(700, "WatchPreviews", R"({"chatId":"chat-b"})");
  auto item = a.client->item_where(
      700, [&](const json::Value& v) { return hostname_of(v, server.port()).has_value(); }, std::chrono::seconds(120));
  auto host = hostname_of(item, server.port());
  ASSERT_TRUE(host) << json::write(item) << a.engine->err() << b.engine->err();
  const std::string authority = *host + ":7331";
  auto page = get(authority);
  EXPECT_EQ(page.result_int(), 200) << authority << " " << page.body() << json::write(item);
  EXPECT_NE(page.body().find("remote preview works"), std::string::npos) << page.body();
  // A real browser on A loads it by A's host name.
  std::string dom;
  if (FILE* pipe = popen(("chromium --headless --no-sandbox --disable-gpu --dump-dom http://" + authority +
                          "/ 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    while (auto n = fread(buffer, 1, sizeof buffer, pipe)) dom.append(buffer, n);
    pclose(pipe);
  }
  EXPECT_NE(dom.find("remote preview works"), std::string::npos) << dom;

  // While B's link goes down an open can fail on the closing channel (a 502
  // with that failure); once B is gone from the catalog the preview is not
  // running.
  coordinator.announce_gone(b.device);
  const std::string not_running = "This preview is not running. Start the project's dev server and try again.";
  http::response<http::string_body> gone;
  for (int i = 0; i < 200; ++i) {
    gone = get(authority);
    if (gone.result_int() == 502 && gone.body() == not_running) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(gone.result_int(), 502);
  EXPECT_EQ(gone.body(), not_running);
}

}  // namespace
}  // namespace tessarin::engine::previews
