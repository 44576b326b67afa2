// Remote access through the real engine program, with the link's Python
// peer as the paired device: the window turns remote access on over its
// WebSocket client, opens a pairing offer and approves the device that
// pairs by code; the device then calls the engine within its scopes, loses
// its watch when its scopes change, hears its revocation, and after a
// restart the listener is back and the device is refused.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "remote/keys.hpp"
#include "remote/offer.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::remote_access {
namespace {

json::Value value(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value(nullptr);
}

std::string member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? json::write(*m) : "absent";
}

// The paired device's key, and the peer's command line for it.
const std::string device_private(64, '4');
std::vector<std::string> python_device(std::vector<std::string> args) {
  std::vector<std::string> all = {"/usr/bin/python3", std::string(TESSARIN_SOURCE_DIR) + "/tests/remote/link_peer.py",
                                  "device", device_private};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(RemoteAccessE2e, PairCallNarrowRevokeAndRestart) {
  apps::testing::RunningEngine e;
  e.start();
  // Off by default.
  EXPECT_EQ(member(value(e.call("RemoteStatus", "null")), "enabled"), "false");
  EXPECT_EQ(e.call("BeginPairing", "null"), R"(err: "turn on remote access before pairing a device")");
  const auto port = std::to_string(apps::testing::free_loopback_port());
  EXPECT_EQ(e.call("SetRemoteAccess", R"({"enabled":true,"bind":"all","port":)" + port + "}"),
            R"(err: "binding every interface needs confirmAll: true")");

  auto status = value(e.call("SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":)" + port + "}"));
  ASSERT_EQ(member(status, "listening"), "true") << json::write(status) << e.engine->out();
  ASSERT_EQ(status.find("addresses")->as_array().size(), 1u);
  std::string address = status.find("addresses")->as_array()[0].as_string();
  const std::string fingerprint = status.find("fingerprint")->as_string();
  EXPECT_EQ(fingerprint.size(), 19u);
  EXPECT_EQ(std::filesystem::status(e.home.data / "remote" / "settings.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::uint64_t watch = 900;
  e.client->send(watch, "WatchPairingRequests", "null");
  EXPECT_EQ(json::write(e.client->next_item(watch)), R"({"pending":null,"hostFingerprint":")" + fingerprint + R"("})");

  auto offer = value(e.call("BeginPairing", "null"));
  auto link = remote::PairOffer::parse(offer.find("uri")->as_string());
  ASSERT_TRUE(link) << json::write(offer);
  const std::string host_key = remote::to_hex(remote::as_view(link->host_key));
  const std::string code = offer.find("code")->as_string();

  // The window decides while the device waits on its connection.
  std::string device_id, refusal;
  json::Value pending;
  std::thread window([&] {
    auto waiting =
        e.client->item_where(watch, [](const json::Value& item) { return !item.find("pending")->is_null(); });
    if (waiting.is_null()) return;
    pending = *waiting.find("pending");
    const std::string request = R"({"requestId":")" + pending.find("requestId")->as_string() + R"(","scopes":["observe"])";
    refusal = e.call("ApprovePairing", request + "}");
    auto approved = value(e.call("ApprovePairing", request + R"(,"fingerprintConfirmed":true})"));
    if (const auto* d = approved.find("device")) device_id = d->find("id")->as_string();
  });
  std::string result;
  test::run_child_until(python_device({address, "pair", "code", code}), [&](std::string_view line) {
    if (line.starts_with("result ")) result = line.substr(7);
    return false;
  });
  window.join();
  EXPECT_EQ(member(pending, "via"), R"("code")");
  EXPECT_EQ(member(pending, "name"), R"("Peer Device")");
  EXPECT_EQ(member(pending, "confirmFingerprint"), "true");
  EXPECT_EQ(member(pending, "suggestedScopes"), R"(["observe","drive","review","workspace"])");
  EXPECT_EQ(refusal, R"(err: "confirm that the other device shows this computer's key before approving")");
  ASSERT_FALSE(device_id.empty());
  EXPECT_EQ(result, R"({"status":"approved","deviceId":")" + e.device +
                        R"(","hostName":")" + link->host_name + R"(","grantedScopes":["observe"]})");

  // Resumed: a read answers, what needs other scopes is refused, and the
  // open chat watch ends once observe is taken away; then it is revoked.
  std::map<std::string, std::vector<std::string>> got;  // by call id
  std::string ended;
  bool narrowed = false;
  test::run_child_until(
      python_device({address, "session", host_key, R"({"id":1,"method":"ListRepos","params":{}})",
                     R"({"id":2,"method":"OpenTerminal","params":{}})",
                     R"({"id":3,"method":"Mutate","params":{"op":"deleteChat","chatId":"c1"}})",
                     R"({"id":4,"method":"WatchChats","params":{}})"}),
      [&](std::string_view line) {
        if (line.starts_with("ended ")) ended = line.substr(6);
        if (!line.starts_with("got ")) return false;
        const auto frame = value(std::string(line.substr(4)));
        got[member(frame, "id")].emplace_back(line.substr(4));
        if (member(frame, "id") != "4") return false;
        if (frame.find("item") && !narrowed) {
          narrowed = true;
          auto device = value(e.call("UpdatePairedDevice", R"({"deviceId":")" + device_id + R"(","scopes":["drive"]})"));
          EXPECT_EQ(member(*device.find("device"), "scopes"), R"(["drive"])");
        }
        if (frame.find("err")) EXPECT_EQ(e.call("RevokePairedDevice", R"({"deviceId":")" + device_id + R"("})"), R"({"ok":true})");
        return false;
      });
  ASSERT_EQ(got["1"].size(), 1u);
  EXPECT_TRUE(got["1"][0].starts_with(R"({"id":1,"ok":)")) << got["1"][0];
  EXPECT_EQ(got["2"], std::vector<std::string>{R"({"id":2,"err":"forbidden: OpenTerminal needs the terminal scope"})"});
  EXPECT_EQ(got["3"], std::vector<std::string>{R"({"id":3,"err":"forbidden: Mutate needs the drive scope"})"});
  ASSERT_GE(got["4"].size(), 2u);
  EXPECT_TRUE(got["4"][0].starts_with(R"({"id":4,"item":)")) << got["4"][0];
  EXPECT_EQ(got["4"].back(), R"({"id":4,"err":"forbidden: WatchChats needs the observe scope"})");
  EXPECT_EQ(ended, "revoked");
  EXPECT_EQ(e.call("RevokePairedDevice", R"({"deviceId":")" + device_id + R"("})"), R"(err: "no such paired device")");
  auto audit = json::write(value(e.call("ListRemoteAudit", R"({"deviceId":")" + device_id + R"("})")));
  for (std::string_view event : {"paired", "connected", "accessChanged", "revoked", "disconnected"})
    EXPECT_NE(audit.find(R"("event":")" + std::string(event) + "\""), std::string::npos) << event;
  EXPECT_NE(audit.find(R"("method":"OpenTerminal","outcome":"denied")"), std::string::npos) << audit;

  // After a restart the listener is back and the revoked device is refused.
  e.stop();
  e.start();
  // The listener binds in the background of the engine's start.
  json::Value again;
  EXPECT_TRUE(test::eventually([&] {
    again = value(e.call("RemoteStatus", "null"));
    return member(again, "listening") == "true";
  }));
  ASSERT_EQ(member(again, "listening"), "true") << json::write(again);
  address = again.find("addresses")->as_array().at(0).as_string();
  std::string refused;
  test::run_child_until(python_device({address, "session", host_key, R"({"id":1,"method":"ListRepos","params":{}})"}),
                        [&](std::string_view line) {
                          if (line.starts_with("failed ") || line.starts_with("ended ") || line.starts_with("got "))
                            refused = line;
                          return false;
                        });
  EXPECT_EQ(refused, "failed connection closed");
  // The code never reaches the log.
  EXPECT_EQ(e.engine->out().find(code), std::string::npos);
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::remote_access
