// Remote access through the real engine program: the window turns it on
// over its WebSocket client, opens a pairing offer and approves a device
// that pairs by code over the Direct Link; the device then calls the
// engine within its scopes, loses a watch when its scopes change, hears its
// revocation, and after a restart the listener is back and it is refused.
#include <thread>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "remote/link.hpp"
#include "remote/offer.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::remote_access {
namespace {

using namespace std::chrono_literals;
using namespace remote;

json::Value value(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value(nullptr);
}

std::string member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? json::write(*m) : "absent";
}

struct Device {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  Identity me = Identity::from_private_key([] {
    Key32 k{};
    k.fill(0x42);
    return k;
  }());
  std::string address;
  Key32 host_key{};

  rt::JoinHandle<RemoteResult<PairResult>> pair_by_code(std::string code) {
    return rt::spawn(runtime.executor(), [this, code]() -> rt::Awaitable<RemoteResult<PairResult>> {
      auto value = parse_code(code);
      if (!value) co_return remote_fail(value.error());
      auto link = co_await connect_link(address, me, PairWith{PairVia::Code, pairing_psk_from_code(*value), {}},
                                        rt::system_clock());
      if (!link) co_return remote_fail(link.error());
      PairRequest request{"Test Phone", "android", "0.4.0", std::nullopt};
      if (auto sent = co_await send_envelope(*link->socket, link->crypto, write_pair_request(request)); !sent)
        co_return remote_fail(sent.error());
      auto answer = co_await recv_envelope(*link->socket, link->crypto);
      if (!answer) co_return remote_fail(answer.error());
      co_return read_pair_result(*answer);
    });
  }

  struct Session {
    rt::Sender<std::string> send;
    rt::Receiver<std::string> received;
    rt::JoinHandle<LinkEnd> end;
  };
  RemoteResult<Session> resume() {
    auto link = rt::block_on(runtime, connect_link(address, me, ResumeWith{host_key}, rt::system_clock())).value();
    if (!link) return remote_fail(link.error());
    auto [out_tx, out_rx] = rt::channel<std::string>(link_queue_texts);
    auto [in_tx, in_rx] = rt::channel<std::string>(link_queue_texts);
    LinkRun loop{std::move(link->socket), std::move(link->crypto), std::nullopt, std::move(out_rx), std::move(in_tx),
                 EchoKeepalive{}};
    auto end = rt::spawn(runtime.executor(),
                         [loop = std::move(loop)]() mutable { return run_link(std::move(loop), rt::system_clock()); });
    return Session{std::move(out_tx), std::move(in_rx), std::move(end)};
  }
  std::string next(Session& s) {
    auto got = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 20s, s.received.recv()));
    if (!got || !*got) return "<nothing>";
    return **got;
  }
  std::string call(Session& s, std::string frame) {
    EXPECT_TRUE(rt::block_on(runtime, s.send.send(std::move(frame))));
    return next(s);
  }
};

TEST(RemoteAccessE2e, PairCallNarrowRevokeAndRestart) {
  apps::testing::RunningEngine e;
  e.start();
  // Off by default.
  EXPECT_EQ(member(value(e.call("RemoteStatus", "null")), "enabled"), "false");
  EXPECT_EQ(e.call("BeginPairing", "null"), R"(err: "turn on remote access before pairing a device")");
  EXPECT_EQ(e.call("SetRemoteAccess", R"({"enabled":true,"bind":"all","port":0})"),
            R"(err: "binding every interface needs confirmAll: true")");

  auto status = value(e.call("SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":0})"));
  ASSERT_EQ(member(status, "listening"), "true") << json::write(status) << e.engine->out();
  const auto& addresses = status.find("addresses")->as_array();
  ASSERT_EQ(addresses.size(), 1u);
  Device device;
  device.address = addresses[0].as_string();
  const std::string fingerprint = status.find("fingerprint")->as_string();
  EXPECT_EQ(fingerprint.size(), 19u);
  EXPECT_EQ(std::filesystem::status(e.home.data / "remote" / "settings.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::uint64_t watch = 900;
  e.client->send(watch, "WatchPairingRequests", "null");
  auto first = e.client->next_item(watch);
  EXPECT_EQ(json::write(first), R"({"pending":null,"hostFingerprint":")" + fingerprint + R"("})");

  auto offer = value(e.call("BeginPairing", "null"));
  auto link = PairOffer::parse(offer.find("uri")->as_string());
  ASSERT_TRUE(link) << json::write(offer);
  device.host_key = link->host_key;
  auto pairing = device.pair_by_code(offer.find("code")->as_string());

  auto waiting = e.client->item_where(watch, [](const json::Value& item) { return !item.find("pending")->is_null(); });
  ASSERT_FALSE(waiting.is_null());
  const auto& pending = *waiting.find("pending");
  EXPECT_EQ(member(pending, "via"), R"("code")");
  EXPECT_EQ(member(pending, "name"), R"("Test Phone")");
  EXPECT_EQ(member(pending, "confirmFingerprint"), "true");
  EXPECT_EQ(member(pending, "suggestedScopes"), R"(["observe","drive","review"])");
  const std::string request_id = pending.find("requestId")->as_string();

  EXPECT_EQ(e.call("ApprovePairing", R"({"requestId":")" + request_id + R"(","scopes":["observe"]})"),
            R"(err: "confirm that the other device shows this computer's key before approving")");
  auto approved = value(e.call("ApprovePairing", R"({"requestId":")" + request_id +
                                                     R"(","scopes":["observe"],"fingerprintConfirmed":true})"));
  ASSERT_TRUE(approved.find("device")) << json::write(approved);
  const std::string device_id = approved.find("device")->find("id")->as_string();
  auto result = rt::block_on(device.runtime, pairing.join()).value();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(std::holds_alternative<PairApproved>(*result));
  EXPECT_EQ(std::get<PairApproved>(*result).granted_scopes, std::vector{RemoteScope::Observe});

  // Resumed: a read answers, what needs other scopes is refused.
  auto session = device.resume();
  ASSERT_TRUE(session) << session.error().text();
  auto repos = value(device.call(*session, R"({"id":1,"method":"ListRepos","params":{}})"));
  EXPECT_TRUE(repos.find("ok")) << json::write(repos);
  EXPECT_EQ(device.call(*session, R"({"id":2,"method":"OpenTerminal","params":{}})"),
            R"({"id":2,"err":"forbidden: OpenTerminal needs the terminal scope"})");
  EXPECT_EQ(device.call(*session, R"({"id":3,"method":"Mutate","params":{"op":"deleteChat","chatId":"c1"}})"),
            R"({"id":3,"err":"forbidden: Mutate needs the drive scope"})");
  auto presence = value(e.call("ListPairedDevices", "null"));
  EXPECT_EQ(member(presence.find("devices")->as_array().at(0), "connections"), "1");

  // Its open chat watch ends once observe is taken away.
  auto chats = value(device.call(*session, R"({"id":4,"method":"WatchChats","params":{}})"));
  EXPECT_TRUE(chats.find("item")) << json::write(chats);
  auto narrowed = value(e.call("UpdatePairedDevice", R"({"deviceId":")" + device_id + R"(","scopes":["drive"]})"));
  EXPECT_EQ(member(*narrowed.find("device"), "scopes"), R"(["drive"])");
  std::string ended;
  for (int i = 0; i < 10 && !ended.starts_with(R"({"id":4,"err")"); ++i) ended = device.next(*session);
  EXPECT_EQ(ended, R"({"id":4,"err":"forbidden: WatchChats needs the observe scope"})");

  // Revoked: the device hears it; a second revoke finds nothing.
  EXPECT_EQ(e.call("RevokePairedDevice", R"({"deviceId":")" + device_id + R"("})"), R"({"ok":true})");
  auto end = rt::block_on(device.runtime, session->end.join()).value();
  EXPECT_TRUE(std::holds_alternative<LinkRevoked>(end)) << link_end_text(end);
  EXPECT_EQ(e.call("RevokePairedDevice", R"({"deviceId":")" + device_id + R"("})"), R"(err: "no such paired device")");
  auto audit = value(e.call("ListRemoteAudit", R"({"deviceId":")" + device_id + R"("})"));
  EXPECT_NE(json::write(audit).find(R"("event":"revoked")"), std::string::npos);

  // After a restart the listener is back and the revoked device is refused.
  e.stop();
  e.start();
  auto again = value(e.call("RemoteStatus", "null"));
  ASSERT_EQ(member(again, "listening"), "true") << json::write(again);
  device.address = again.find("addresses")->as_array().at(0).as_string();
  EXPECT_FALSE(device.resume());
  const auto log = e.engine->out();
  EXPECT_EQ(log.find(offer.find("code")->as_string()), std::string::npos);
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::remote_access
