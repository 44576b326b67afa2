// The voice calls' records as a client sends them (object and array forms),
// the reading errors it sees, and the replies and stream items it reads.
#include "api/voice/voice_events.hpp"
#include "api/voice/voice_records.hpp"

#include <gtest/gtest.h>

#include "api_test_util.hpp"
#include "base/json/codec.hpp"
#include "proto/call_params.hpp"

namespace tessarin::api {
namespace {

template <class T>
std::string read_text(std::string_view text) {
  return testing::read_outcome([](json::Value v) { return json::read_parsed<T>(std::move(v)); }, text);
}

void expect_cases(const std::vector<testing::ReplyCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].text, cases[i].expected) << "case " << i;
}

constexpr std::string_view key = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string lease =
    R"({"hostDeviceId":"dev-a","voice":{"sessionId":"s1","generation":1,"token":"tok"}})";

TEST(VoiceParams, EnvelopeAndLeaseReadOrFail) {
  expect_cases({
      {read_text<proto::Envelope>(R"({"targetDeviceId":"d","payload":[1]})"), R"({"targetDeviceId":"d","payload":[1]})"},
      {read_text<proto::Envelope>(R"(["d",null])"), R"({"targetDeviceId":"d","payload":null})"},
      {read_text<proto::Envelope>(R"({"targetDeviceId":"d","payload":1,"x":1})"),
       "error: unknown field `x`, expected `targetDeviceId` or `payload`"},
      {read_text<proto::Envelope>(R"(["d"])"), "error: invalid length 1, expected struct Envelope with 2 elements"},
      {read_text<proto::Envelope>(R"(["d",1,2])"), "error: invalid length 3, expected fewer elements in array"},
      {read_text<Lease>(lease), lease},
      {read_text<Lease>(R"(["dev-a",["s1",1,"tok"]])"), lease},
      {read_text<Lease>(R"({"hostDeviceId":"dev-a","voice":{"sessionId":"s1","generation":1,"token":"tok","x":0}})"),
       lease},
      {read_text<Lease>(R"({"hostDeviceId":"dev-a","voice":{"sessionId":"s1","generation":1,"token":"t"},"x":1})"),
       "error: unknown field `x`, expected `hostDeviceId` or `voice`"},
      {read_text<Lease>(R"({"voice":{"sessionId":"s1","generation":1,"token":"t"}})"),
       "error: missing field `hostDeviceId`"},
      {read_text<Lease>(R"(["dev-a"])"), "error: invalid length 1, expected struct Lease with 2 elements"},
      {read_text<Lease>(R"(["dev-a",["s1",1]])"), "error: invalid length 2, expected struct VoiceLease with 3 elements"},
  });
}

TEST(VoiceParams, AttemptKeysAndOffers) {
  const std::string cancel = std::string(R"({"attemptKey":")") + std::string(key) + R"("})";
  expect_cases({
      {read_text<CancelVoiceAttempt>(cancel), cancel},
      {read_text<CancelVoiceAttempt>(R"({"attemptKey":"0F8FAD5B-D9CB-469F-A165-70867728950E"})"), cancel},
      {read_text<CancelVoiceAttempt>(R"({"attemptKey":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})"), cancel},
      {read_text<CancelVoiceAttempt>(R"({"attemptKey":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})"), cancel},
      {read_text<CancelVoiceAttempt>(R"({"attemptKey":"0f8fad5bd9cb469fa16570867728950e"})"), cancel},
      {read_text<CancelVoiceAttempt>(R"({"attemptKey":"c232ab00-9414-11ec-b3c8-9f6bdeced846"})"),
       "error: attempt key must be random UUID v4"},
      {read_text<CancelVoiceAttempt>(R"({"attemptKey":"not-a-uuid"})"), "error: invalid attempt key"},
      {read_text<CancelVoiceAttempt>(R"({"attemptKey":"0f8fad5b-d9cb-469f-a165-70867728950"})"),
       "error: invalid attempt key"},
      {read_text<CancelVoiceAttempt>(R"({"reason":1})"), "error: unknown field `reason`, expected `attemptKey`"},
      {read_text<CancelVoiceAttempt>("[]"), "error: invalid length 0, expected struct Cancel with 1 element"},
  });
  auto negotiate = [&](std::size_t bytes) {
    return read_text<NegotiateVoice>(R"({"lease":)" + lease + R"(,"negotiationId":")" + std::string(key) +
                                     R"(","offer":")" + std::string(bytes, 'v') + R"("})");
  };
  EXPECT_EQ(negotiate(0), "error: invalid SDP length");
  EXPECT_EQ(negotiate(65537), "error: invalid SDP length");
  EXPECT_TRUE(negotiate(65536).starts_with(R"({"lease":)"));
}

TEST(VoiceParams, PayloadRecordsReadOrFail) {
  const std::string k(key);
  expect_cases({
      {read_text<PrepareVoice>(R"({"attemptKey":")" + k + R"(","config":{"harness":"codex","sandbox":"read-only"}})"),
       R"({"attemptKey":")" + k +
           R"(","config":{"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"}})"},
      {read_text<PrepareVoice>(R"({"attemptKey":")" + k +
                               R"(","config":{"harness":"codex","sandbox":"read-only"},"voice":"cove","x":1})"),
       "error: unknown field `x`, expected one of `attemptKey`, `config`, `voice`"},
      {read_text<ConfirmVoiceMedia>(R"({"lease":)" + lease + R"(,"negotiationId":")" + k + R"(","muted":true})"),
       R"({"lease":)" + lease + R"(,"negotiationId":")" + k + R"(","muted":true})"},
      {read_text<ConfirmVoiceMedia>(R"({"lease":)" + lease + R"(,"negotiationId":")" + k + R"("})"),
       "error: missing field `muted`"},
      {read_text<ConfirmVoiceMedia>(R"({"lease":)" + lease + R"(,"negotiationId":")" + k + R"(","muted":null})"),
       "error: invalid type: null, expected a boolean"},
      {read_text<ConfirmVoiceMedia>(R"({"lease":)" + lease + R"(,"other":1})"),
       "error: unknown field `other`, expected one of `lease`, `negotiationId`, `muted`"},
      {read_text<ConfirmVoiceMedia>("[" + lease + R"(,")" + k + R"("])"),
       "error: invalid length 2, expected struct Confirm with 3 elements"},
      {read_text<ReportVoiceMedia>(R"({"lease":)" + lease + R"(,"sequence":3,"muted":false,"state":"closed"})"),
       R"({"lease":)" + lease + R"(,"sequence":3,"muted":false,"state":"closed"})"},
      {read_text<ReportVoiceMedia>(R"({"lease":)" + lease + R"(,"sequence":3,"muted":false,"state":"gone"})"),
       "error: unknown variant `gone`, expected one of `ready`, `failed`, `closed`"},
      {read_text<ReportVoiceMedia>(R"({"lease":)" + lease + R"(,"sequence":-1,"muted":false,"state":"ready"})"),
       "error: invalid value: integer `-1`, expected u64"},
      {read_text<ReportVoiceMedia>(R"({"lease":)" + lease + R"(,"muted":false})"), "error: missing field `sequence`"},
      {read_text<ReportVoiceMedia>("[" + lease + "]"), "error: invalid length 1, expected struct Report with 4 elements"},
  });
}

TEST(VoiceReplies, StateGrantAndEventsInWireOrder) {
  VoiceState state{.session_id = "s1", .chat_id = "voice-orchestrator-x", .generation = 2};
  const std::string state_text =
      R"({"sessionId":"s1","chatId":"voice-orchestrator-x","generation":2,"phase":"starting","muted":false,)"
      R"("playing":false,"work":"idle","reason":null,"voice":null,"voices":[]})";
  VoiceGrant grant{.lease = {"dev-a", {"s1", 2, "tok"}}, .chat_id = "c", .voices = {"cove"}};
  expect_cases({
      {testing::reply_text(state), state_text},
      {testing::reply_text(grant),
       R"({"lease":{"hostDeviceId":"dev-a","voice":{"sessionId":"s1","generation":2,"token":"tok"}},"chatId":"c",)"
       R"("voices":["cove"],"heartbeatSeconds":5,"leaseSeconds":15})"},
      {testing::reply_text(VoiceCapabilitiesReply{}),
       R"({"protocol":"voice-client-media-v1","clientWebrtc":true,"voices":[]})"},
      {testing::reply_text(VoiceEvent{VoiceSnapshot{state}}), R"({"type":"snapshot","snapshot":)" + state_text + "}"},
      {testing::reply_text(VoiceEvent{VoicePartial{2, std::nullopt, "hel"}}),
       R"({"type":"partial","generation":2,"item_id":null,"text":"hel"})"},
      {testing::reply_text(VoiceEvent{VoiceFinal{{"s1", "i1", TranscriptRole::User, "hello", std::nullopt}}}),
       R"({"type":"final","transcript":{"sessionId":"s1","itemId":"i1","role":"user","text":"hello","promotedMessageId":null}})"},
      {testing::reply_text(VoiceEvent{VoiceInvalidatePlayout{2, "i2"}}),
       R"({"type":"invalidatePlayout","generation":2,"item_id":"i2"})"},
      {testing::reply_text(VoiceEvent{VoiceLevel{2, 7, 9}}), R"({"type":"level","generation":2,"microphone":7,"speaker":9})"},
      {testing::reply_text(VoiceEvent{VoiceAudio{{2, 1, {}, "AAA=", std::nullopt}}}),
       R"({"type":"audio","frame":{"generation":2,"sequence":1,"format":{"encoding":"pcm16Le","sampleRate":24000,"channels":1},"data":"AAA=","itemId":null}})"},
      {testing::reply_text(VoiceEvent{VoiceClosed{2, std::nullopt}}), R"({"type":"closed","generation":2,"reason":null})"},
      {testing::reply_text(VoiceEvent{VoiceClosed{2, VoiceUnavailable::InvalidLease}}),
       R"({"type":"closed","generation":2,"reason":"invalidLease"})"},
  });
  EXPECT_EQ(voice_unavailable_text(VoiceUnavailable::NativeRuntimeUnavailable),
            "voice unavailable: NativeRuntimeUnavailable");
  EXPECT_EQ(voice_unavailable_text(VoiceUnavailable::ChatgptRequired), "voice unavailable: ChatgptRequired");
}

}  // namespace
}  // namespace tessarin::api
