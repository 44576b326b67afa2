// The voice calls through the real engine program over a WebSocket client:
// the capabilities, the refusals a window meets (a Claude
// Code configuration, a cancelled attempt, malformed params), a Codex
// preparation on an engine whose Codex runtime offers no realtime link,
// and deleting the voice chat with Mutate.
#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "support/rpc_client.hpp"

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

}  // namespace
}  // namespace tessarin::engine::voice
