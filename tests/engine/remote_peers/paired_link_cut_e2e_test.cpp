// Two real engine programs, B paired with A through a proxy that cuts the
// link: a rename that B sends to A's chat, carried out on A while its
// answer is lost and the link then cut, is sent again over B's next link
// under the same key; A answers it with the first call's outcome instead
// of running it again, and B's window gets that answer.
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "support/cutting_proxy.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using apps::testing::free_loopback_port;
using apps::testing::member;
using apps::testing::RunningEngine;
using namespace std::chrono_literals;

json::Value value(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value(nullptr);
}

std::string host_state(const json::Value& item) {
  const auto* hosts = item.find("hosts");
  if (!hosts || hosts->as_array().empty()) return "none";
  return hosts->as_array()[0].find("state")->as_string();
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string log_of(const RunningEngine& e) {
  std::string text;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(e.home.data / "logs", ec))
    text += apps::testing::slurp(file.path());
  return text;
}

TEST(PairedLinkCut, ARenameCutWithTheLinkIsResentAndAnsweredWithItsFirstOutcome) {
  RunningEngine a, b;
  a.env["TESSARIN_DEVICE_NAME"] = "Office";
  a.env["TESSARIN_LOG"] = "info";
  b.env["TESSARIN_DEVICE_NAME"] = "Laptop";
  a.start();
  b.start();
  const auto port = free_loopback_port();
  auto status = value(a.call("SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":)" + std::to_string(port) + "}"));
  ASSERT_EQ(member(status, "listening"), "true") << json::write(status);
  test::CuttingProxy proxy(port);
  ASSERT_EQ(a.call("Mutate", R"({"op":"createChat","chatId":"a-chat","deviceId":")" + a.device + R"("})"), R"({"ok":true})");

  // B pairs by typed code with the proxy's address, and reaches A there.
  auto offer = value(a.call("BeginPairing", "null"));
  const std::uint64_t pairing = 50, requests = 51;
  a.client->send(requests, "WatchPairingRequests", "null");
  b.client->send(pairing, "AddRemoteHost",
                 R"({"code":")" + offer.find("code")->as_string() + R"(","address":")" + proxy.address() + R"("})");
  auto pending = a.client->item_where(requests, [](const json::Value& i) { return !i.find("pending")->is_null(); });
  ASSERT_FALSE(pending.is_null());
  const auto request_id = pending.find("pending")->find("requestId")->as_string();
  auto approved = a.call("ApprovePairing", R"({"requestId":")" + request_id +
                                               R"(","scopes":["observe","drive","review","workspace"],"fingerprintConfirmed":true})");
  ASSERT_TRUE(approved.starts_with(R"({"device":)")) << approved;
  a.client->cancel(requests);
  auto paired = b.client->item_where(pairing, [](const json::Value& i) { return member(i, "event") != R"("waiting")"; });
  ASSERT_EQ(member(paired, "event"), R"("paired")") << json::write(paired);

  const std::uint64_t hosts = 60, chats = 61;
  b.client->send(hosts, "WatchRemoteHosts", "null");
  ASSERT_EQ(host_state(b.client->item_where(hosts, [](const auto& i) { return host_state(i) == "connected"; })),
            "connected");
  b.client->send(chats, "WatchChats", "null");
  ASSERT_FALSE(b.client->item_where(chats, [](const auto& i) { return json::write(i).find("a-chat") != std::string::npos; })
                   .is_null());
  const std::size_t links_before = proxy.accepted();

  // A carries the rename out; its answer is lost, then the link is cut.
  proxy.drop_replies();
  const std::uint64_t rename = 900;
  b.client->send(rename, "Mutate", R"({"op":"renameChat","chatId":"a-chat","title":"Renamed once"})");
  const std::uint64_t a_chats = 70;
  a.client->send(a_chats, "WatchChats", "null");
  ASSERT_FALSE(a.client->item_where(a_chats, [](const auto& i) {
                         return json::write(i).find("Renamed once") != std::string::npos;
                       }).is_null());
  proxy.cut();

  std::string answer = "no answer";
  while (auto frame = b.client->read(60s)) {
    const auto* id = frame->find("id");
    if (!id || id->as_uint() != rename || frame->find("item")) continue;
    answer = frame->find("ok") ? json::write(*frame->find("ok")) : "err: " + json::write(*frame->find("err"));
    break;
  }
  EXPECT_EQ(answer, R"({"ok":true})");
  // Sent again over a new link through the proxy, and answered there from
  // what A remembered.
  EXPECT_GT(proxy.accepted(), links_before);
  a.stop();
  b.stop();
  EXPECT_EQ(count(log_of(a), "remote: a resent call is answered with its first outcome"), 1u) << log_of(a);
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
