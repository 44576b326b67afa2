#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/lifetime/engine_lock.hpp"
#include "engine_process.hpp"
#include "support/raw_websocket.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;
using testing::EngineHome;
using testing::EngineProcess;

// A WebSocket upgrade request written by hand, so the test controls every
// header; returns the head of the server's answer.
std::string raw_upgrade(std::uint16_t port, const std::string& extra_headers) {
  test::RawConnection connection(port);
  connection.write(test::upgrade_request(extra_headers));
  return connection.read_head();
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

struct Call {
  std::string method;
  std::string params = "null";
};

// A plain WebSocket client with the bearer token: sends each call and
// returns the `ok` value (or the `err` text) of the frame that answers it.
std::vector<std::string> call_each(std::uint16_t port, const std::string& token, const std::vector<Call>& calls) {
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(boost::beast::http::field::authorization, "Bearer " + token);
  }));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  std::vector<std::string> out;
  std::uint64_t id = 0;
  for (const auto& call : calls) {
    ++id;
    auto frame = R"({"id":)" + std::to_string(id) + R"(,"method":")" + call.method + R"(","params":)" +
                 call.params + "}";
    ws.write(boost::asio::buffer(frame));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    auto reply = json::parse(boost::beast::buffers_to_string(buffer.data()));
    if (!reply) {
      out.push_back("unreadable frame");
      continue;
    }
    if (auto* ok = reply->find("ok")) out.push_back(json::write(*ok));
    else if (auto* err = reply->find("err")) out.push_back("err: " + json::write(*err));
    else out.push_back("unexpected frame");
  }
  return out;
}

TEST(EngineRpc, TokenGuardedChannelAnswersTheLifetimeMethodsAndStopsCleanly) {
  EngineHome home;
  EngineProcess engine({}, home.env(), home.dir.path());
  auto port = engine.wait_for_port();
  ASSERT_TRUE(port) << engine.out() << engine.err();

  auto token = testing::slurp(home.data / "ipc-token");
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.back(), '\n');
  token.pop_back();
  EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(std::filesystem::status(home.data / "ipc-token").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto device_id = testing::slurp(home.data / "device-id");

  auto without_token = raw_upgrade(*port, "");
  EXPECT_EQ(status_line(without_token), "HTTP/1.1 401 Unauthorized");
  auto with_origin = raw_upgrade(*port, "Origin: http://evil.invalid\r\nAuthorization: Bearer " + token + "\r\n");
  EXPECT_EQ(status_line(with_origin), "HTTP/1.1 403 Forbidden");

  auto answers = std::make_optional(
      call_each(*port, token,
                {{"EngineInfo"},
                 {"EngineReady"},
                 {"LocalDevice"},
                 {"OpenTerminal", R"({"cwd":"/tmp"})"},
                 {"ListRepos", R"({"targetDeviceId":"another-device"})"},
                 {"LocalImportStatus"},
                 {"ListAutomations"},
                 {"StopEngine"}}));
  ASSERT_EQ(answers->size(), 8u);
  EXPECT_EQ((*answers)[0],
            R"({"deviceId":")" + device_id +
                R"(","workspaceScope":"local","cursorSdkVersion":"1.0.32",)"
                R"("capabilities":["composer-references-v1","message-queue-v1",)"
                R"("message-queue-actions-v1","message-queue-attachments-v1",)"
                R"("message-queue-clean-attachment-text-v1","message-queue-edit-lease-v1","harness-updates-v1",)"
                R"("projectless-scratch-v1","sidebar-section-order-v1","provider-switch-v1",)"
                R"("voice-client-media-v1","desktop-notifications-v1","remote-link-v1"]})");
  EXPECT_EQ((*answers)[1], R"({"ready":true})");
  // Once ready, every folder the engine made is the owner's alone.
  for (const auto& dir : {home.data, home.data / "logs", home.data / "profiles", home.data / "profiles" / "local"})
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << dir;

  EXPECT_EQ((*answers)[2], R"({"deviceId":")" + device_id + R"("})");
  // Params are read before the terminal host is asked.
  EXPECT_EQ((*answers)[3], R"(err: "bad params: missing field `chatId`")");
  // This engine has no link to the user's other devices.
  EXPECT_EQ((*answers)[4], R"x(err: "cannot reach device another-device: remote routing unavailable (offline)")x");
  EXPECT_EQ((*answers)[5], R"(err: "local import requires a synced workspace")");
  // The automations service is part of this engine: an empty view.
  EXPECT_EQ((*answers)[6],
            R"({"automations":[],"pending":[],"inbox":[],"chats":{},"maxConcurrentRuns":2,"signIn":["linear"]})");
  EXPECT_EQ((*answers)[7], R"({"ok":true})");

  // A guard against a hung engine; the time to exit is measured by the
  // start-up benchmark.
  auto status = engine.wait_for(30s);
  ASSERT_TRUE(status) << "the engine did not stop";
  EXPECT_EQ(*status, 0) << engine.err();
  EXPECT_NE(engine.out().find("background engine stop requested"), std::string::npos);
  EXPECT_TRUE(engine::EngineLock::acquire(home.data, {0, 0ms}));
}

TEST(EngineRpc, SigtermStopsTheEngineWithStatusZero) {
  EngineHome home;
  EngineProcess engine({}, home.env(), home.dir.path());
  ASSERT_TRUE(engine.wait_for_port()) << engine.err();
  ::kill(engine.pid(), SIGTERM);
  auto status = engine.wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << engine.err();
  EXPECT_NE(engine.out().find("background engine shutting down"), std::string::npos);
}

TEST(EngineRpc, EveryStartWritesAFreshToken) {
  EngineHome home;
  std::string first;
  {
    EngineProcess engine({}, home.env(), home.dir.path());
    ASSERT_TRUE(engine.wait_for_port());
    first = testing::slurp(home.data / "ipc-token");
    ::kill(engine.pid(), SIGTERM);
    ASSERT_EQ(engine.wait_for(30s), 0);
  }
  EngineProcess engine({}, home.env(), home.dir.path());
  ASSERT_TRUE(engine.wait_for_port());
  EXPECT_NE(testing::slurp(home.data / "ipc-token"), first);
}

// The Cursor SDK shim's version label, as EngineInfo reports it and as this
// device's row of the registry records it for the other devices: the pinned
// SDK's version, or the override's label when another shim is named.
TEST(EngineRpc, TheCursorSdkVersionIsInEngineInfoAndInThisDevicesRow) {
  struct Case {
    std::optional<std::string> shim;
    std::string label;
  };
  for (const auto& c : {Case{std::nullopt, "1.0.32"}, Case{"/nowhere/shim.mjs", "custom override (unverified)"}}) {
    testing::RunningEngine e;
    if (c.shim) e.env["CURSOR_SDK_SHIM_EXECUTABLE"] = *c.shim;
    e.start();
    const auto label = json::write(json::Value(c.label));
    auto info = json::parse(e.call("EngineInfo", "null"));
    ASSERT_TRUE(info) << c.label;
    EXPECT_EQ(testing::member(*info, "cursorSdkVersion"), label);

    const auto stream = e.next_id++;
    e.client->send(stream, "WatchDevices", "null");
    std::string row = "absent";
    e.client->item_where(stream, [&](const json::Value& item) {
      if (!item.is_array()) return false;
      for (const auto& device : item.as_array())
        if (testing::member(device, "id") == json::write(json::Value(e.device)))
          row = testing::member(device, "cursorSdkVersion");
      return row != "absent";
    });
    EXPECT_EQ(row, label);
    e.stop();
  }
}

}  // namespace
}  // namespace tessarin::apps
