// Two real engine programs: A offers remote access on loopback, B pairs
// with A from A's link, mirrors A (its state and its chats after B's own),
// runs a listing and a chat rename on A through the link, sees A go offline
// and come back, is revoked by A and stays revoked across restarts, and
// pairs again by typed code and address.
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "mdns_daemon.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using apps::testing::member;
using apps::testing::RunningEngine;
using namespace std::chrono_literals;

json::Value value(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value(nullptr);
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The state of the one paired host in a WatchRemoteHosts item.
std::string host_state(const json::Value& item) {
  const auto* hosts = item.find("hosts");
  if (!hosts || hosts->as_array().empty()) return "none";
  return hosts->as_array()[0].find("state")->as_string();
}

std::string chat_ids(const json::Value& item) {
  std::string out;
  if (!item.is_array()) return out;
  for (const auto& c : item.as_array()) out += (out.empty() ? "" : ",") + c.find("id")->as_string();
  return out;
}

// Pairs B with A from what A's offer gives; the final report.
json::Value pair(RunningEngine& a, RunningEngine& b, const std::string& params, std::uint64_t stream,
                 std::string* waiting_fingerprint = nullptr) {
  const std::uint64_t requests = stream + 1;
  a.client->send(requests, "WatchPairingRequests", "null");
  b.client->send(stream, "AddRemoteHost", params);
  auto waiting = b.client->next_item(stream);
  EXPECT_EQ(member(waiting, "event"), R"("waiting")") << json::write(waiting);
  if (waiting_fingerprint && waiting.find("fingerprint")) *waiting_fingerprint = waiting.find("fingerprint")->as_string();
  auto pending = a.client->item_where(requests, [](const json::Value& i) { return !i.find("pending")->is_null(); });
  if (pending.is_null()) return pending;
  const auto id = pending.find("pending")->find("requestId")->as_string();
  auto approved = a.call("ApprovePairing", R"({"requestId":")" + id +
                                               R"(","scopes":["observe","drive","review","workspace"],"fingerprintConfirmed":true})");
  EXPECT_TRUE(approved.starts_with(R"({"device":)")) << approved;
  a.client->cancel(requests);
  return b.client->next_item(stream);
}

TEST(PairedEngines, PairMirrorRouteOfflineRevokeRestartAndPairByCode) {
  RunningEngine a, b;
  a.env["TESSARIN_DEVICE_NAME"] = "Office";
  b.env["TESSARIN_DEVICE_NAME"] = "Laptop";
  a.start();
  b.start();
  const auto port = std::to_string(free_port());
  auto status = value(a.call("SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":)" + port + "}"));
  ASSERT_EQ(member(status, "listening"), "true") << json::write(status);
  const std::string address = status.find("addresses")->as_array().at(0).as_string();
  const std::string fingerprint = status.find("fingerprint")->as_string();
  ASSERT_EQ(a.call("Mutate", R"({"op":"createChat","chatId":"a-chat","deviceId":")" + a.device + R"("})"), R"({"ok":true})");
  ASSERT_EQ(b.call("Mutate", R"({"op":"createChat","chatId":"b-chat","deviceId":")" + b.device + R"("})"), R"({"ok":true})");

  // B pairs from A's link; A's fingerprint shows while it waits.
  auto offer = value(a.call("BeginPairing", "null"));
  const std::string link = offer.find("uri")->as_string();
  std::string seen_fingerprint;
  auto paired = pair(a, b, R"({"link":")" + link + R"("})", 50, &seen_fingerprint);
  EXPECT_EQ(seen_fingerprint, fingerprint);
  ASSERT_EQ(member(paired, "event"), R"("paired")") << json::write(paired);
  EXPECT_EQ(member(*paired.find("host"), "id"), "\"" + a.device + "\"");
  EXPECT_EQ(member(*paired.find("host"), "name"), R"("Office")");

  const std::uint64_t hosts = 60, chats = 61;
  b.client->send(hosts, "WatchRemoteHosts", "null");
  ASSERT_EQ(host_state(b.client->item_where(hosts, [](const auto& i) { return host_state(i) == "connected"; })),
            "connected");
  b.client->send(chats, "WatchChats", "null");
  EXPECT_EQ(chat_ids(b.client->item_where(chats, [](const auto& i) { return chat_ids(i) == "b-chat,a-chat"; })),
            "b-chat,a-chat");

  // Calls about A run on A.
  auto repos = b.call("ListRepos", R"({"targetDeviceId":")" + a.device + R"("})");
  EXPECT_FALSE(repos.starts_with("err")) << repos;
  EXPECT_EQ(b.call("Mutate", R"({"op":"renameChat","chatId":"a-chat","title":"Renamed on B"})"), R"({"ok":true})");
  auto renamed = b.client->item_where(chats, [](const auto& i) {
    return json::write(i).find("Renamed on B") != std::string::npos;
  });
  EXPECT_FALSE(renamed.is_null());
  const std::uint64_t a_chats = 70;
  a.client->send(a_chats, "WatchChats", "null");
  EXPECT_NE(json::write(a.client->next_item(a_chats)).find("Renamed on B"), std::string::npos);
  auto audit = a.call("ListRemoteAudit", "null");
  EXPECT_NE(audit.find(R"("method":"ListRepos")"), std::string::npos) << audit;

  // A stops and comes back at the same address.
  a.stop();
  EXPECT_EQ(host_state(b.client->item_where(hosts, [](const auto& i) { return host_state(i) == "offline"; })), "offline");
  a.start();
  EXPECT_EQ(host_state(b.client->item_where(hosts, [](const auto& i) { return host_state(i) == "connected"; }, 60s)),
            "connected");

  // A revokes B; after both restart B stays revoked and A keeps refusing.
  auto devices = value(a.call("ListPairedDevices", "null"));
  ASSERT_EQ(devices.find("devices")->as_array().size(), 1u) << json::write(devices);
  const auto b_on_a = devices.find("devices")->as_array()[0].find("id")->as_string();
  EXPECT_EQ(a.call("RevokePairedDevice", R"({"deviceId":")" + b_on_a + R"("})"), R"({"ok":true})");
  EXPECT_EQ(host_state(b.client->item_where(hosts, [](const auto& i) { return host_state(i) == "revoked"; })), "revoked");
  a.stop();
  b.stop();
  a.start();
  b.start();
  auto listed = value(b.call("ListRemoteHosts", "null"));
  EXPECT_EQ(host_state(listed), "revoked") << json::write(listed);
  EXPECT_EQ(b.call("ListRepos", R"({"targetDeviceId":")" + a.device + R"("})"),
            R"(err: "transport: Office no longer accepts this computer")");
  EXPECT_EQ(a.call("RevokePairedDevice", R"({"deviceId":")" + b_on_a + R"("})"), R"(err: "no such paired device")");

  // Pairing again by typed code and address replaces the revoked record.
  auto again = value(a.call("BeginPairing", "null"));
  const std::string code = again.find("code")->as_string();
  auto by_code = pair(a, b, R"({"code":")" + code + R"(","address":")" + address + R"("})", 80);
  ASSERT_EQ(member(by_code, "event"), R"("paired")") << json::write(by_code);
  b.client->send(hosts, "WatchRemoteHosts", "null");
  EXPECT_EQ(host_state(b.client->item_where(hosts, [](const auto& i) { return host_state(i) == "connected"; })),
            "connected");
  // Neither the link nor the code reaches B's log.
  EXPECT_EQ(b.engine->out().find(code), std::string::npos);
  EXPECT_EQ(b.engine->out().find(link.substr(20)), std::string::npos);
  a.stop();
  b.stop();
}

// On a local network with a real avahi daemon: A announces its Direct Link,
// and B, whose stored address for A no longer answers, finds A's
// advertisement and reconnects there.
TEST(PairedEngines, AHostWhoseAddressChangedIsFoundOnTheLocalNetwork) {
  NEED_INSTALLED(testing::MdnsDaemon::missing_tools());
  test::TempDir dir;
  testing::MdnsDaemon daemon(dir.path());
  if (!daemon.skip_reason.empty()) GTEST_SKIP() << daemon.skip_reason;
  RunningEngine a, b;
  a.env["TESSARIN_DEVICE_NAME"] = "Office";
  b.env["TESSARIN_DEVICE_NAME"] = "Laptop";
  a.env["DBUS_SYSTEM_BUS_ADDRESS"] = b.env["DBUS_SYSTEM_BUS_ADDRESS"] = daemon.bus_address();
  a.start();
  b.start();
  const auto port = std::to_string(free_port());
  auto status = value(a.call("SetRemoteAccess", R"({"enabled":true,"bind":"10.99.0.1","port":)" + port + "}"));
  ASSERT_EQ(member(status, "listening"), "true") << json::write(status) << a.engine->out() << a.engine->err();
  EXPECT_EQ(member(status, "advertised"), "true") << json::write(status) << a.engine->out();
  auto offer = value(a.call("BeginPairing", "null"));
  auto paired = pair(a, b, R"({"code":")" + offer.find("code")->as_string() + R"(","address":"10.99.0.1:)" + port + R"("})", 50);
  ASSERT_EQ(member(paired, "event"), R"("paired")") << json::write(paired);

  // B forgets where A was.
  b.stop();
  const auto file = b.home.data / "remote" / "paired-hosts.json";
  auto text = apps::testing::slurp(file);
  const auto at = text.find("10.99.0.1:" + port);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 10 + port.size(), "10.99.0.1:1");
  { std::ofstream(file) << text; }
  b.start();
  const std::uint64_t hosts = 60;
  b.client->send(hosts, "WatchRemoteHosts", "null");
  auto found = b.client->item_where(hosts, [](const auto& i) { return host_state(i) == "connected"; }, 30s);
  ASSERT_EQ(host_state(found), "connected") << b.engine->out();
  EXPECT_EQ(member(found.find("hosts")->as_array()[0], "address"), "\"10.99.0.1:" + port + "\"");
  auto nearby = value(b.call("ListNearbyHosts", "null"));
  EXPECT_NE(json::write(nearby).find(R"("paired":true)"), std::string::npos) << json::write(nearby);
  EXPECT_NE(b.engine->out().find("remote: paired host seen on the local network"), std::string::npos);
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
