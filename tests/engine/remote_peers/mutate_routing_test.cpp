// Mutate calls about a paired host's chats and spaces, on the simulated
// clock with a connected host in process: what is forwarded (and answered
// there), what stays here, the refusals, the texts of a host that cannot be
// reached, and a call from a paired device that is never forwarded.
#include <gtest/gtest.h>

#include "api/methods/call_envelope.hpp"
#include "base/json/codec.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/remote_peers/remote_peers.hpp"
#include "fake_host.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using testing::parsed;

// Rows exist here only for "local-chat" and "both", on device-b, the id the fixture gives `peers`.
// Any other id yields nullopt, so "remote-chat" can be tied to a host only through what host-a
// itself reported. "both" is also in host-a's list, which lets a case show that a local row wins.
struct LocalRegistry final : dispatch::RegistryView {
  std::optional<dispatch::ChatRowHost> chat_row(std::string_view id) const override {
    if (id == "local-chat" || id == "both") return dispatch::ChatRowHost{"device-b"};
    return std::nullopt;
  }
  std::vector<dispatch::DeviceSummary> devices() const override { return {}; }
  proto::MeshSettings mesh_settings() const override { return {}; }
};

// Each test starts with a live link to host-a and a failed dial to host-c. Tests then go through
// `mutate`, which reduces the routing result to one string that can be compared.
struct MutateRouting : test::SimulatedRuntime {
  test::TempDir dir;
  testing::Dials dials;
  std::shared_ptr<testing::FakeHostEngine> engine = std::make_shared<testing::FakeHostEngine>("host-a");
  std::shared_ptr<RemotePeers> peers;
  LocalRegistry registry;

  void SetUp() override {
    // The lists and the host file have to be in place before `peers` starts its connections below,
    // since the tests expect host-a's chats and spaces to be known from their first call.
    engine->initial("WatchChats",
                    R"([{"id":"remote-chat","deviceId":"host-a","archived":false,"createdAt":"2026-01-01T00:00:00Z"},
                        {"id":"both","deviceId":"host-a","archived":false,"createdAt":"2026-01-01T00:00:00Z"}])");
    engine->initial("WatchSpaces",
                    R"([{"id":"remote-space","deviceId":"host-a","path":"/w","gitDetected":false,"createdAt":"2026-01-01T00:00:00Z"}])");
    testing::write_hosts(dir.path(), {testing::known_host("host-a", {"a:1"}), testing::known_host("host-c", {"c:1"})});
    dials.host = engine;
    // host-c is paired but its only address fails, so a call naming it must be answered with an
    // error, not run here.
    dials.failures["c:1"] = remote::RemoteError::of(remote::RemoteErrorKind::Closed);
    peers = RemotePeers::open(PeersConfig{.data_dir = dir.path(),
                                          .device_id = "device-b",
                                          .executor = ex,
                                          .clock = clock,
                                          .dial = dials.dialer(clock, ex)});
    peers->start_paired_host_connections();
    // Lets the connection work queued by the line above run, so that no test body begins with
    // host-a still unconnected.
    runtime.run_ready();
  }
  void TearDown() override { (void)rt::block_on(runtime, peers->stop()); }

  // "local", the answer's JSON, or "err: " and its text.
  std::string mutate(const std::string& params, bool from_paired_device = false) {
    // The lambda captures `params` and the flag by reference, which holds because `finish` gets
    // the result before this function returns.
    auto h = start([&]() -> rt::Awaitable<std::string> {
      const auto call = api::make_envelope("Mutate", parsed(params));
      auto routed = co_await peers->route_mutate(call, &registry, from_paired_device);
      // Two layers are unwrapped: an empty outer value means the call is not for a host and the
      // caller should run it here; a filled one holds either an error or the answer.
      if (!routed) co_return "local";
      if (!*routed) co_return "err: " + dispatch::call_failure(routed->error()).text();
      // A Mutate answer is expected to be plain JSON; `std::get` throws if the variant holds
      // anything else.
      co_return json::write(std::get<json::Value>(**routed));
    });
    return finish(h).value();
  }
};

// The table also pins precedence. An explicit deviceId decides createChat, even beside a
// "local-space". A renameChat without a title is still forwarded unchanged, so checking it is left
// to the host. The renameDevice name is checked here, but only for a paired host: an empty name
// for "phone" stays "local".
TEST_F(MutateRouting, CallsAboutTheHostsChatsAndSpacesRunThere) {
  struct Case {
    std::string params, answer;
  };
  // An opening fragment: each forwarded case appends its own params and one more closing brace.
  // The comparison is on text, so key order counts too.
  const std::string there = R"({"ranOn":"host-a","params":)";
  const std::vector<Case> cases = {
      {R"({"op":"renameChat","chatId":"remote-chat","title":"T"})", there + R"({"op":"renameChat","chatId":"remote-chat","title":"T"}})"},
      {R"({"op":"renameChat","chatId":"both","title":"T"})", "local"},
      {R"({"op":"renameChat","chatId":"local-chat","title":"T"})", "local"},
      {R"({"op":"createChat","chatId":"n","deviceId":"host-a","spaceId":"local-space"})",
       there + R"({"op":"createChat","chatId":"n","deviceId":"host-a","spaceId":"local-space"}})"},
      {R"({"op":"createChat","chatId":"n","spaceId":"remote-space"})", there + R"({"op":"createChat","chatId":"n","spaceId":"remote-space"}})"},
      {R"({"op":"createChat","chatId":"n","spaceId":"remote-space","title":"T"})",
       there + R"({"op":"createChat","chatId":"n","spaceId":"remote-space","title":"T"}})"},
      {R"({"op":"createChat","chatId":"n","parentChatId":"remote-chat"})", there + R"({"op":"createChat","chatId":"n","parentChatId":"remote-chat"}})"},
      {R"({"op":"createChat","chatId":"n","deviceId":"device-b"})", "local"},
      {R"({"op":"deleteSpace","spaceId":"remote-space"})", there + R"({"op":"deleteSpace","spaceId":"remote-space"}})"},
      {R"({"op":"createSpace","spaceId":"s","deviceId":"host-a","path":"/x"})", there + R"({"op":"createSpace","spaceId":"s","deviceId":"host-a","path":"/x"}})"},
      {R"({"op":"changeSidebarPin","chatId":"remote-chat"})", "local"},
      {R"({"op":"setChatActivity","chatId":"remote-chat"})", "err: setChatActivity isn't available for a session on a paired computer"},
      {R"({"op":"setChatHost","chatId":"local-chat"})", "local"},
      {R"({"op":"renameDevice","deviceId":"host-a","name":"  "})", "err: bad params: a device name can't be empty"},
      {R"({"op":"renameDevice","deviceId":"host-a","name":"\u0001\u0002"})", "err: bad params: a device name can't be empty"},
      {R"({"op":"renameDevice","deviceId":"host-a"})", "err: bad params: a device name can't be empty"},
      {"{\"op\":\"renameDevice\",\"deviceId\":\"host-a\",\"name\":\"" + std::string(65, 'n') + "\"}",
       "err: bad params: a device name can't be empty"},
      {R"({"op":"renameDevice","deviceId":"phone","name":""})", "local"},
      {R"({"notop":1})", "local"},
      {R"({"op":"renameChat","chatId":"remote-chat"})", there + R"({"op":"renameChat","chatId":"remote-chat"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mutate(c.params), c.answer) << c.params;
}

// The flag matters only where a call would leave this machine: the same rename on "local-chat"
// still comes back as "local".
TEST_F(MutateRouting, APairedDevicesCallIsNeverForwarded) {
  EXPECT_EQ(mutate(R"({"op":"renameChat","chatId":"remote-chat","title":"T"})", true),
            "err: forbidden: paired devices can't forward calls to other devices");
  EXPECT_EQ(mutate(R"({"op":"renameChat","chatId":"local-chat","title":"T"})", true), "local");
}

TEST_F(MutateRouting, AHostWithoutALiveLinkAnswersWithItsState) {
  EXPECT_EQ(mutate(R"({"op":"createChat","chatId":"n","deviceId":"host-c"})"), "err: transport: Office refused the connection");
  // Ends host-a's link. The failure for later dials is set before the loop runs, otherwise a
  // redial could succeed and the call would be forwarded again. "remote-chat" must still be
  // recognised as host-a's while it is offline, or the answer would be "local".
  dials.ends.at(0).send(remote::LinkEnd(remote::LinkSilent{}));
  dials.every_failure = remote::RemoteError::websocket("Connection refused");
  runtime.run_ready();
  EXPECT_EQ(mutate(R"({"op":"renameChat","chatId":"remote-chat","title":"T"})"), "err: transport: Office is offline (Direct Link)");
}

TEST_F(MutateRouting, RenamingAndRemovingAPairedHostChangeTheStoredList) {
  EXPECT_EQ(mutate(R"({"op":"renameDevice","deviceId":"host-a","name":" Studio \u0007"})"), R"({"ok":true})");
  EXPECT_EQ(testing::read_hosts(dir.path()).at(0).name, "Studio");
  EXPECT_EQ(mutate(R"({"op":"removeDevice","deviceId":"host-a"})"), R"({"ok":true})");
  // Read again from disk, so the removal must be stored by the time the call answers.
  auto left = testing::read_hosts(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "host-c");
  // Removal also has to drop host-a's mirrored chats from the live view; host-c never connected
  // and adds none.
  EXPECT_TRUE(peers->watch_views().get().chats.empty());
  EXPECT_FALSE(peers->is_paired_host("host-a"));
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
