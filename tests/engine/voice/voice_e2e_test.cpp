// The voice calls through the real engine program over a WebSocket client:
// the capabilities, the refusals a window meets (a Claude
// Code configuration, a cancelled attempt, malformed params), a Codex
// preparation on an engine whose Codex runtime offers no realtime link,
// and deleting the voice chat with Mutate.
#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "support/rpc_client.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <map>
#include <thread>

namespace tessarin::engine::voice {
namespace {

constexpr std::string_view key = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string envelope(const std::string& device, const std::string& payload) {
  return R"({"targetDeviceId":")" + device + R"(","payload":)" + payload + "}";
}

TEST(VoiceE2e, TheVoiceCallsThroughTheEngine) {
  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  auto& c = *client;
  auto device_reply = json::parse(c.call(1, "LocalDevice", "{}"));
  ASSERT_TRUE(device_reply);
  const std::string device = device_reply->find("deviceId")->as_string();

  EXPECT_EQ(c.call(2, "VoiceCapabilitiesV2", envelope(device, "null")),
            R"({"protocol":"voice-client-media-v1","clientWebrtc":true,"voices":[]})");
  // A call for another device is relayed by the dispatcher, not answered here.
  EXPECT_TRUE(c.call(3, "StopVoiceV2", envelope("some-other-device", "null")).starts_with(R"(err: "cannot reach device)"));
  const std::string claude = R"({"attemptKey":")" + std::string(key) +
                             R"(","config":{"harness":"claude-code","sandbox":"read-only"}})";
  EXPECT_EQ(c.call(4, "PrepareVoiceV2", envelope(device, claude)), R"(err: "voice unavailable: WrongHarness")");
  EXPECT_TRUE(c.call(5, "PrepareVoiceV2", R"({"targetDeviceId":")" + device + R"(","payload":1,"extra":2})")
                  .starts_with(R"(err: "bad params: unknown field `extra`)"));

  // Cancelled first, the attempt's key is spent.
  EXPECT_EQ(c.call(6, "CancelVoiceAttemptV2", envelope(device, R"({"attemptKey":")" + std::string(key) + R"("})")),
            R"({"ok":true})");
  const std::string codex = R"({"attemptKey":")" + std::string(key) +
                            R"(","config":{"harness":"codex","sandbox":"read-only"}})";
  EXPECT_EQ(c.call(7, "PrepareVoiceV2", envelope(device, codex)), R"(err: "voice unavailable: InvalidLease")");

  // No realtime link to start: the preparation fails and leaves no voice
  // chat behind.
  const std::string fresh = R"({"attemptKey":"7c9e6679-7425-40de-944b-e07fc1f90ae7","config":{"harness":"codex","sandbox":"read-only"}})";
  const std::string failed = c.call(8, "PrepareVoiceV2", envelope(device, fresh));
  EXPECT_TRUE(failed == R"(err: "voice unavailable: Unsupported")" ||
              failed == R"(err: "voice unavailable: NativeRuntimeUnavailable")")
      << failed;
  EXPECT_EQ(c.call(9, "PrepareVoiceV2", envelope(device, fresh)), failed);  // the same attempt's answer
  const std::string lease = R"({"hostDeviceId":")" + device + R"(","voice":{"sessionId":"s","generation":1,"token":"secret-lease-token"}})";
  EXPECT_EQ(c.call(10, "StopVoiceV2", envelope(device, lease)), R"(err: "voice unavailable: InvalidLease")");
  EXPECT_EQ(c.call(11, "Mutate", R"({"op":"deleteChat","chatId":"voice-orchestrator-x"})").substr(0, 1), "{");

  EXPECT_EQ(engine.out().find("secret-lease-token"), std::string::npos);
  EXPECT_EQ(engine.err().find("secret-lease-token"), std::string::npos);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// With a scripted `codex app-server` as the chat's Codex program: Prepare
// twice with one key gives one grant; the owner's stream opens with a
// snapshot in phase "starting"; the offer is answered with the fake's SDP
// verbatim; Confirm makes it "active"; rising reports keep it; the final
// transcript lands once in the voice chat; Stop closes the stream with
// reason null. Deleting the voice chat with Mutate ends a session, and so
// does SignOut before it signs out. No token, answer or transcript is logged.
TEST(VoiceE2e, ASessionOverTheChatsCodexProgram) {
  apps::testing::EngineHome home;
  const auto after = home.dir.path() / "after.json";
  std::ofstream(after) << R"([
    ["thread/realtime/item/transcript/delta", {"threadId": "$THREAD", "delta": "Hel", "itemId": "it-1"}],
    ["thread/realtime/item/completed", {"threadId": "$THREAD", "item": {"type": "transcriptSegment",
      "text": "Hello engine", "role": "user", "realtimeSessionId": "$SESSION", "id": "it-1"}}],
    ["thread/realtime/item/completed", {"threadId": "$THREAD", "item": {"type": "transcriptSegment",
      "text": "Hello engine", "role": "user", "realtimeSessionId": "$SESSION", "id": "it-1"}}]])";
  auto env = home.env();
  env["CODEX_EXECUTABLE"] = std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py";
  env["FAKE_AFTER_START"] = after.string();
  const auto requests = home.dir.path() / "requests.log";
  env["FAKE_LOG"] = requests.string();
  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  auto& c = *client;
  const std::string device = json::parse(c.call(1, "LocalDevice", "{}"))->find("deviceId")->as_string();

  const std::string prepare = R"({"attemptKey":"0f8fad5b-d9cb-469f-a165-70867728950e","config":{"harness":"codex","sandbox":"read-only"}})";
  const std::string grant = c.call(2, "PrepareVoiceV2", envelope(device, prepare), std::chrono::seconds(40));
  ASSERT_TRUE(grant.starts_with(R"({"lease":)")) << grant << engine.out().substr(engine.out().size() > 30000 ? engine.out().size() - 30000 : 0);
  EXPECT_EQ(c.call(3, "PrepareVoiceV2", envelope(device, prepare)), grant);
  auto grant_value = json::parse(grant);
  const std::string lease = json::write(*grant_value->find("lease"));
  const std::string chat = grant_value->find("chatId")->as_string();
  const std::string session = grant_value->find("lease")->find("voice")->find("sessionId")->as_string();

  c.send(4, "OwnVoiceV2", envelope(device, lease));
  auto first = c.next_item(4);
  ASSERT_TRUE(first.is_object()) << engine.err();
  EXPECT_EQ(json::write(*first.find("snapshot")->find("phase")), R"("starting")");

  const std::string offer = json::write(json::Value(std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n")));
  const std::string negotiation = R"("negotiationId":"16fd2706-8baf-433b-82eb-8c7fada847da")";
  EXPECT_EQ(c.call(5, "NegotiateVoiceV2", envelope(device, R"({"lease":)" + lease + "," + negotiation +
                                                                R"(,"offer":)" + offer + "}")),
            "{" + negotiation + R"(,"answer":"v=0\r\no=- 4242 2 IN IP4 127.0.0.1\r\ns=fake realtime answer\r\n"})");
  const std::string confirmed =
      c.call(6, "ConfirmVoiceMediaV2", envelope(device, R"({"lease":)" + lease + "," + negotiation + R"(,"muted":false})"));
  EXPECT_NE(confirmed.find(R"("phase":"active")"), std::string::npos) << confirmed;
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(c.call(6 + i, "ReportVoiceMediaV2",
                     envelope(device, R"({"lease":)" + lease + R"(,"sequence":)" + std::to_string(i) +
                                          R"(,"muted":false,"state":"ready"})")),
              R"({"sequence":)" + std::to_string(i) + "}");

  int finals = 0;
  for (int n = 0; n < 10 && finals < 2; ++n) {
    auto item = c.next_item(4);
    ASSERT_TRUE(item.is_object());
    if (item.find("type")->as_string() == "final") ++finals;
  }
  EXPECT_EQ(finals, 2);
  // The realtime session runs on the chat's own agent session: one app
  // server and one thread, opened without a turn; a message of the chat is
  // a turn of that same session, and the realtime session goes on.
  const auto requests_seen = [&] {
    std::ifstream log(requests);
    std::map<std::string, int> seen;
    for (std::string line; std::getline(log, line);) ++seen[line];
    return seen;
  };
  EXPECT_EQ(requests_seen()["turn/start"], 0);
  EXPECT_EQ(c.call(10, "QueueMessage", R"({"chatId":")" + chat + R"(","text":"what did I say?"})").substr(0, 1), "{");
  for (int n = 0; n < 200 && requests_seen()["turn/start"] == 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    auto seen = requests_seen();
    EXPECT_EQ(seen["initialize"], 1);
    EXPECT_EQ(seen["thread/start"] + seen["thread/resume"], 1);
    EXPECT_EQ(seen["turn/start"], 1);
    EXPECT_EQ(seen["thread/realtime/start"], 1);
  }
  EXPECT_EQ(c.call(11, "ReportVoiceMediaV2",
                   envelope(device, R"({"lease":)" + lease + R"(,"sequence":4,"muted":false,"state":"ready"})")),
            R"({"sequence":4})");

  EXPECT_EQ(c.call(20, "StopVoiceV2", envelope(device, lease)), R"({"ok":true})");
  auto last = c.item_where(4, [](const json::Value& item) { return item.find("type")->as_string() == "closed"; });
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(json::write(last), R"({"type":"closed","generation":1,"reason":null})");

  c.send(21, "WatchDocMessages", R"({"chatId":")" + chat + R"("})");
  const std::string messages = json::write(c.next_item(21));
  const std::string id = "voice:" + std::to_string(session.size()) + ":" + session + ":it-1";
  EXPECT_EQ(count_of(messages, R"("id":")" + id + "\""), 1u) << messages;
  EXPECT_NE(messages.find("Hello engine"), std::string::npos);
  // Deleting the voice chat ends its session; so does signing out, first.
  const auto session_of = [&](std::uint64_t id, std::string key) {
    const std::string again = R"({"attemptKey":")" + key + R"(","config":{"harness":"codex","sandbox":"read-only"}})";
    const std::string g = c.call(id, "PrepareVoiceV2", envelope(device, again), std::chrono::seconds(40));
    EXPECT_TRUE(g.starts_with(R"({"lease":)")) << g << engine.out().substr(engine.out().size() > 30000 ? engine.out().size() - 30000 : 0);
    auto value = json::parse(g);
    const std::string l = value && value->find("lease") ? json::write(*value->find("lease")) : "null";
    c.send(id + 1, "OwnVoiceV2", envelope(device, l));
    (void)c.next_item(id + 1);
    return l;
  };
  const auto closed_reason = [&](std::uint64_t stream) {
    auto item = c.item_where(stream, [](const json::Value& i) { return i.find("type")->as_string() == "closed"; });
    return item.is_object() ? json::write(*item.find("reason")) : std::string("no closed item");
  };
  const std::string second = session_of(30, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(c.call(32, "Mutate", R"({"op":"deleteChat","chatId":")" + chat + R"("})").substr(0, 1), "{");
  EXPECT_EQ(closed_reason(31), "null");
  EXPECT_EQ(c.call(33, "StopVoiceV2", envelope(device, second)), R"(err: "voice unavailable: InvalidLease")");
  const std::string third = session_of(40, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  (void)c.call(42, "SignOut", "null");
  EXPECT_EQ(closed_reason(41), "null");
  EXPECT_EQ(c.call(43, "StopVoiceV2", envelope(device, third)), R"(err: "voice unavailable: InvalidLease")");

  for (const auto& secret : {grant_value->find("lease")->find("voice")->find("token")->as_string(), std::string("fake realtime answer"), std::string("Hello engine")}) {
    EXPECT_EQ(engine.out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(engine.err().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tessarin::engine::voice
