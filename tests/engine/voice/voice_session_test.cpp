// The eight voice calls through their arms against a scripted agent
// side, on the simulated clock: the main path from Prepare to Stop, the
// ends of a session (own deadline, silence, unconfirmed media, config
// change, closed, audio, overflow) and the promotion of transcripts.
#include <gtest/gtest.h>

#include "api/methods/method_catalog.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/voice/voice_hub.hpp"
#include "engine/voice/voice_methods.hpp"
#include "engine/voice/voice_tasks.hpp"
#include "fake_voice.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::voice {
namespace {

using api::Method;
using namespace std::chrono_literals;

// Two separate attempts: repeating key_a must return the first grant, while key_b has to compete
// with it.
constexpr std::string_view key_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view key_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// One id shared by negotiate_payload and confirm, so a second negotiate is a repeat of the first
// and not a new negotiation.
constexpr std::string_view negotiation = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr std::string_view codex_config = R"({"harness":"codex","sandbox":"read-only"})";

// What a call came back with. The stream is null unless the text is "stream"; "task failed" means
// the task gave no result at all, unlike an RPC error.
struct Outcome {
  std::string text;  // the reply's JSON or "error: " and the RPC error
  rpc::ReplyStreamPtr stream;
};

// Fixture whose calls run to completion before returning, apart from start_call. Time moves only
// when a test advances the clock, so every deadline can be hit exactly.
class VoiceSession : public test::SimulatedRuntime {
public:
  // Built with the fixture, before SetUp, because the hub and the scripted agent both take it from
  // here. Tests also edit its rows directly to set up or inspect state.
  std::shared_ptr<testing::FakeChats> chats = std::make_shared<testing::FakeChats>();
  std::shared_ptr<VoiceHub> hub;
  std::shared_ptr<const dispatch::MethodTable> methods;

  void SetUp() override {
    // The device id equals the default target of start_call; a call aimed at any other device is
    // refused as RemoteHost.
    hub = VoiceHub::create({.executor = ex, .clock = clock, .device_id = "dev-a", .chats = chats});
    methods = testing::voice_method_table(hub);
    // The agent side runs as its own task beside the calls, so a call that waits for an answer can
    // get one.
    start([agent = chats->agent]() -> rt::Awaitable<void> { co_await agent->serve(); });
  }
  void TearDown() override {
    auto stop = start([hub = hub]() -> rt::Awaitable<void> { co_await hub->shutdown(); });
    // The clock stands still by itself, so the shutdown is started first, then given 10 s for its
    // timed waits to run out, and only then collected.
    clock.advance(10s);
    finish(stop);
  }

  // Starts a call without waiting for it, so a test can move the clock while it is pending. The
  // payload is spliced in as raw text and must be well-formed JSON, because the parsed value is
  // used directly.
  rt::JoinHandle<dispatch::CallResult> start_call(Method m, const std::string& payload,
                                                  std::string_view target = "dev-a") {
    auto params = json::parse(R"({"targetDeviceId":")" + std::string(target) + R"(","payload":)" + payload + "}");
    return start([this, m, p = std::move(*params)]() mutable -> rt::Awaitable<dispatch::CallResult> {
      auto op = methods->arm(m)->run(api::params_envelope(std::move(p)));
      co_return co_await std::move(op);
    });
  }
  // Unwraps the result in layers: the task, then the call's own success or error, then either a
  // JSON value or a stream. The order matters, as each layer may be read only once the one outside
  // it holds.
  Outcome call(Method m, const std::string& payload, std::string_view target = "dev-a") {
    auto h = start_call(m, payload, target);
    auto result = finish(h);
    if (!result) return {"task failed", nullptr};
    if (!*result) return {"error: " + result->error().text(), nullptr};
    if (auto* value = std::get_if<json::Value>(&**result)) return {json::write(*value), nullptr};
    return {"stream", std::move(std::get<rpc::ReplyStreamPtr>(**result))};
  }

  // Reads one item and waits for it. The lambda may hold the stream by reference because finish
  // returns before the caller's reference goes away. A failed step gives "error", an empty one
  // "end".
  std::string next(const rpc::ReplyStreamPtr& stream) {
    auto h = start([&stream]() -> rt::Awaitable<rpc::StreamStep> { co_return co_await stream->next(); });
    auto step = finish(h);
    if (!step || !*step) return "error";
    if (!**step) return "end";
    return json::write(***step);
  }

  // An empty voice leaves the member out of the payload, which is how most tests ask for no
  // particular voice.
  std::string prepare(std::string_view key, std::string_view config = codex_config, std::string voice = "") {
    std::string payload = R"({"attemptKey":")" + std::string(key) + R"(","config":)" + std::string(config);
    if (!voice.empty()) payload += R"(,"voice":")" + voice + R"(")";
    return call(Method::PrepareVoiceV2, payload + "}").text;
  }

  // An error text does not parse as JSON, so it gives "null"; a failed prepare then shows up as a
  // refused later call instead of a crash.
  static std::string lease_of(const std::string& grant) {
    auto value = json::parse(grant);
    const json::Value* lease = value ? value->find("lease") : nullptr;
    return lease ? json::write(*lease) : "null";
  }
  // Falls back to the whole text when there is no chatId, so a failing expectation prints the
  // error that prepare returned.
  static std::string chat_of(const std::string& grant) {
    auto value = json::parse(grant);
    const json::Value* chat = value ? value->find("chatId") : nullptr;
    return chat && chat->is_string() ? chat->as_string() : grant;
  }
  // Asks the hub for the live session, so injected events match it; empty when no session is
  // active.
  std::string session_id() {
    return hub->with_active([](ActiveVoice* a) { return a ? a->lease.session_id : std::string(); });
  }
  // Gives 0 without an active session. The first session of a hub has generation 1, so 0 matches
  // none.
  std::uint64_t generation() {
    return hub->with_active([](ActiveVoice* a) { return a ? a->lease.generation : 0; });
  }

  // The lease is already JSON and goes in as it is. The offer is plain text with line breaks, so
  // it passes through the JSON writer to be escaped.
  static std::string negotiate_payload(const std::string& lease, std::string_view offer) {
    return R"({"lease":)" + lease + R"(,"negotiationId":")" + std::string(negotiation) + R"(","offer":)" +
           json::write(json::Value(std::string(offer))) + "}";
  }
  std::string negotiate(const std::string& lease, std::string_view offer = "v=0\r\no=- offer\r\n") {
    return call(Method::NegotiateVoiceV2, negotiate_payload(lease, offer)).text;
  }
  // Names the same negotiation as negotiate, so it can succeed only after that call has brought an
  // answer.
  std::string confirm(const std::string& lease, bool muted) {
    return call(Method::ConfirmVoiceMediaV2, R"({"lease":)" + lease + R"(,"negotiationId":")" +
                                                 std::string(negotiation) + R"(","muted":)" + (muted ? "true" : "false") +
                                                 "}")
        .text;
  }
  // The reply carries the highest sequence accepted so far, which need not be the one sent.
  std::string report(const std::string& lease, int sequence, std::string_view state = "ready") {
    return call(Method::ReportVoiceMediaV2, R"({"lease":)" + lease + R"(,"sequence":)" + std::to_string(sequence) +
                                                R"(,"muted":false,"state":")" + std::string(state) + R"("})")
        .text;
  }
  // Puts an event straight on the agent's link and runs what is ready, so the hub has handled it
  // on return without time passing. It needs a link, so tests call it after a prepare.
  void realtime(api::VoiceEvent event) {
    chats->agent->link->events.send(std::move(event));
    runtime.run_ready();
  }
  // The last argument names an existing chat message; left out, the final is written as a new one.
  api::VoiceEvent final_of(std::string session, std::string item, std::string text,
                           std::optional<std::string> promoted = std::nullopt) {
    return api::VoiceFinal{{std::move(session), std::move(item), api::TranscriptRole::User, std::move(text),
                            std::move(promoted)}};
  }
  // Shortens an item to its type, reason and phase. The reason stays JSON, so the results look
  // like closed "protocol" or closed null, while the phase has no quotes. Text that is not JSON,
  // such as "end", comes back unchanged.
  std::string type_of(const std::string& item) {
    auto v = json::parse(item);
    if (!v) return item;
    std::string out = v->find("type")->as_string();
    if (const auto* reason = v->find("reason")) out += " " + json::write(*reason);
    if (const auto* snap = v->find("snapshot")) out += " " + snap->find("phase")->as_string();
    return out;
  }
};

// One session from start to end. Each step depends on the state left by the one before, and every
// stream item has to be read in turn, or the later expectations shift by one.
TEST_F(VoiceSession, FromPrepareToStop) {
  const std::string grant = prepare(key_a);
  ASSERT_TRUE(grant.starts_with(R"({"lease":{"hostDeviceId":"dev-a","voice":{"sessionId":")")) << grant;
  EXPECT_TRUE(grant.ends_with(R"("voices":["cove","ember"],"heartbeatSeconds":5,"leaseSeconds":15})")) << grant;
  const std::string chat = chat_of(grant);
  EXPECT_TRUE(chat.starts_with("voice-orchestrator-")) << chat;
  EXPECT_EQ(prepare(key_a), grant);  // the same attempt, one grant
  EXPECT_EQ(chats->rows.size(), 1u);
  EXPECT_EQ(prepare(key_b), "error: voice unavailable: Busy");
  const std::string lease = lease_of(grant);

  EXPECT_EQ(negotiate(lease), "error: voice unavailable: InvalidLease");  // not owned yet
  auto own = call(Method::OwnVoiceV2, lease);
  ASSERT_EQ(own.text, "stream");
  EXPECT_EQ(type_of(next(own.stream)), "snapshot starting");
  // A session has one owner: the lease is still good, but a second claim on it is refused.
  EXPECT_EQ(call(Method::OwnVoiceV2, lease).text, "error: voice unavailable: InvalidLease");

  EXPECT_EQ(confirm(lease, true), "error: voice unavailable: Protocol");  // no answer yet
  // The offer holds line breaks and a non-ASCII character, to show that the agent receives it byte
  // for byte.
  const std::string answer = negotiate(lease, "v=0\r\no=- offer \xe2\x9c\x93\r\n");
  EXPECT_EQ(answer, R"({"negotiationId":")" + std::string(negotiation) + R"(","answer":"v=0\r\no=- answer\r\n"})");
  EXPECT_EQ(chats->agent->offers, std::vector<std::string>{"v=0\r\no=- offer \xe2\x9c\x93\r\n"});
  EXPECT_EQ(negotiate(lease, "v=0\r\no=- offer \xe2\x9c\x93\r\n"), answer);  // joins
  // The same negotiation id with a different offer is refused, and the count of offers stays at
  // one.
  EXPECT_EQ(negotiate(lease, "v=0 other"), "error: voice unavailable: Protocol");
  EXPECT_EQ(chats->agent->offers.size(), 1u);

  const std::string active = confirm(lease, true);
  EXPECT_TRUE(active.find(R"("phase":"active","muted":true)") != std::string::npos) << active;
  EXPECT_EQ(type_of(next(own.stream)), "snapshot active");
  EXPECT_TRUE(confirm(lease, false).find(R"("muted":true)") != std::string::npos);  // the first's muted holds
  // The repeated confirm changes nothing but still sends the owner a snapshot, which must be read
  // here before the partial below.
  EXPECT_EQ(type_of(next(own.stream)), "snapshot active");

  EXPECT_EQ(report(lease, 0), R"({"sequence":0})");
  EXPECT_EQ(report(lease, 5), R"({"sequence":5})");
  // A late report is not an error: after 0 and 5, sending 3 is answered with 5.
  EXPECT_EQ(report(lease, 3), R"({"sequence":5})");

  // Rising reports keep the session well past 15 seconds.
  for (int i = 6; i < 12; ++i) {
    // Six reports 5 s apart cover 30 s, twice the lease, and no gap between them comes near 15 s.
    clock.advance(5s);
    EXPECT_EQ(report(lease, i), R"({"sequence":)" + std::to_string(i) + "}");
  }

  const std::string sid = session_id();
  realtime(api::VoicePartial{generation(), std::nullopt, "hel"});
  EXPECT_EQ(next(own.stream), R"({"type":"partial","generation":1,"item_id":null,"text":"hel"})");
  realtime(api::VoicePartial{generation() + 7, std::string("old"), "stale"});  // dropped
  realtime(final_of(sid, "item-1", "Hello there"));
  realtime(final_of(sid, "item-1", "Hello there"));  // delivered twice, written once
  // Of the four finals three reach the owner, item-1 twice and item-3. This one names another
  // session and is dropped, as the closed event read after the three finals shows.
  realtime(final_of("another-session", "item-2", "not mine"));
  realtime(final_of(sid, "item-3", "   "));  // passed on, not written
  EXPECT_EQ(type_of(next(own.stream)), "final");
  EXPECT_EQ(type_of(next(own.stream)), "final");
  EXPECT_EQ(type_of(next(own.stream)), "final");
  const auto& messages = chats->docs.at(chat)->messages;
  ASSERT_EQ(messages.size(), 1u);
  // The id is made from the session and the item, so a repeated final maps to the same message.
  // The length in front marks where the session id ends: a session "ab" would give
  // voice:2:ab:item-1.
  EXPECT_EQ(messages[0].id, "voice:" + std::to_string(sid.size()) + ":" + sid + ":item-1");
  EXPECT_EQ(messages[0].text, "Hello there");
  EXPECT_EQ(chats->last_message[chat], "Hello there");

  EXPECT_EQ(call(Method::StopVoiceV2, lease).text, R"({"ok":true})");
  EXPECT_EQ(next(own.stream), R"({"type":"closed","generation":1,"reason":null})");
  EXPECT_EQ(next(own.stream), "end");
  EXPECT_EQ(call(Method::StopVoiceV2, lease).text, "error: voice unavailable: InvalidLease");
  // The agent's stop and the clean-up of the chat follow the reply to Stop, so they are checked
  // after a second has passed.
  clock.advance(1s);
  EXPECT_EQ(chats->agent->stops, 1);
  EXPECT_TRUE(chats->rows.contains(chat));  // it holds a message

  // The next session reuses the chat and counts the generation up (a
  // fresh key: the Busy attempt above keeps its answer).
  EXPECT_EQ(prepare(key_b), "error: voice unavailable: Busy");
  const std::string second = prepare("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  EXPECT_EQ(chat_of(second), chat);
  EXPECT_NE(second.find(R"("generation":2)"), std::string::npos) << second;
}

// Refusals that need no session. The order of the prepare calls matters, because a key that has
// once got as far as an attempt keeps its answer.
TEST_F(VoiceSession, RefusalsBeforeAnySession) {
  // Capabilities ignore an unknown payload. The voice list is empty here, whereas a grant names
  // the voices.
  EXPECT_EQ(call(Method::VoiceCapabilitiesV2, R"({"anything":[1]})").text,
            R"({"protocol":"voice-client-media-v1","clientWebrtc":true,"voices":[]})");
  // The payload is null, yet each call answers RemoteHost and not bad params, so the target is
  // checked first.
  for (auto m : {Method::VoiceCapabilitiesV2, Method::PrepareVoiceV2, Method::OwnVoiceV2, Method::NegotiateVoiceV2,
                 Method::ConfirmVoiceMediaV2, Method::ReportVoiceMediaV2, Method::StopVoiceV2,
                 Method::CancelVoiceAttemptV2})
    EXPECT_EQ(call(m, "null", "dev-b").text, "error: voice unavailable: RemoteHost") << api::method_name(m);
  EXPECT_EQ(prepare(key_a, R"({"harness":"claude-code","sandbox":"read-only"})"),
            "error: voice unavailable: WrongHarness");
  // 128 bytes is the longest voice name let through. At 129 the request itself is refused; at 128
  // it passes that check and fails because the voice is not offered.
  EXPECT_EQ(prepare(key_a, codex_config, std::string(129, 'v')), "error: voice unavailable: Protocol");
  EXPECT_EQ(prepare(key_a, codex_config, std::string(128, 'v')), "error: voice unavailable: Unsupported");
  // The failed attempt keeps its answer and left no empty voice chat.
  EXPECT_EQ(prepare(key_a, codex_config, std::string(128, 'v')), "error: voice unavailable: Unsupported");
  EXPECT_TRUE(chats->rows.empty());
  // The key now belongs to the earlier request, so the same key with another config is a protocol
  // error and not a new attempt.
  EXPECT_EQ(prepare(key_a, R"({"harness":"codex","sandbox":"read-only","model":"m2"})", std::string(128, 'v')),
            "error: voice unavailable: Protocol");

  // Cancelling a key that was never prepared succeeds and is remembered, so a prepare arriving
  // after its own cancel is refused.
  EXPECT_EQ(call(Method::CancelVoiceAttemptV2, R"({"attemptKey":")" + std::string(key_b) + R"("})").text,
            R"({"ok":true})");
  EXPECT_EQ(prepare(key_b), "error: voice unavailable: InvalidLease");

  // A bad-params text shows no token or value the client sent.
  const std::string bad = call(Method::StopVoiceV2,
                               R"({"hostDeviceId":"dev-a","voice":{"sessionId":"s","generation":"secret-token","token":"t"}})")
                              .text;
  // The generation is a string where a number belongs, so decoding fails on the very value that
  // the error text must not repeat.
  EXPECT_TRUE(bad.starts_with("error: bad params: ")) << bad;
  EXPECT_EQ(bad.find("secret-token"), std::string::npos) << bad;
  EXPECT_TRUE(call(Method::OwnVoiceV2, R"({"targetDeviceId":"dev-a"})", "dev-a").text.starts_with("error: bad params: "));

  // A fresh key is needed here, since key_a and key_b would both return their stored answers.
  chats->codex = false;
  EXPECT_EQ(prepare("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), "error: voice unavailable: NativeRuntimeUnavailable");
}

// Cancelling reaches past the attempt to the session it granted: the lease stops working and the
// key cannot be prepared again.
TEST_F(VoiceSession, CancellingAfterTheGrantStopsTheSession) {
  const std::string grant = prepare(key_a);
  const std::string lease = lease_of(grant);
  EXPECT_EQ(call(Method::CancelVoiceAttemptV2, R"({"attemptKey":")" + std::string(key_a) + R"("})").text,
            R"({"ok":true})");
  EXPECT_EQ(call(Method::StopVoiceV2, lease).text, "error: voice unavailable: InvalidLease");
  EXPECT_EQ(prepare(key_a), "error: voice unavailable: InvalidLease");
  clock.advance(1s);
  EXPECT_TRUE(chats->rows.empty());  // never used: no messages, no negotiation
}

// How each way of ending a session shows to its owner, and what is left of
// the voice chat.
TEST_F(VoiceSession, EndsOfASession) {
  // One way to end a session. The expected item keeps the JSON quotes round both type and reason,
  // unlike the output of type_of.
  struct Case {
    std::string name;
    std::function<void(VoiceSession&, const std::string& lease)> act;
    std::string last_item;
    bool chat_kept;
  };
  const std::vector<Case> cases = {
      {"no reports for 15 s", [](VoiceSession& t, const std::string&) { t.clock.advance(15s); },
       R"("closed" "invalidLease")", false},
      {"unconfirmed for 30 s",
       [](VoiceSession& t, const std::string& lease) {
         // Answered but never confirmed. Seven reports cover 35 s and keep the 15 s lease alive,
         // so only the 30 s limit on confirming can end it. The negotiation counts as use, which
         // is why the chat is kept.
         t.negotiate(lease);
         for (int i = 1; i <= 7; ++i) {
           t.clock.advance(5s);
           t.report(lease, i);
         }
       },
       R"("closed" "invalidLease")", true},
      {"config changed",
       [](VoiceSession& t, const std::string&) {
         // The first row is this session's chat because the loop empties the rows before each
         // case.
         auto& row = t.chats->rows.begin()->second;
         row.config->model = "other";
         // No event announces the change; 250 ms is enough for the hub to notice it.
         t.clock.advance(250ms);
       },
       R"("closed" "invalidLease")", false},
      {"closed by the realtime side",
       [](VoiceSession& t, const std::string&) {
         // Carries a different reason, so if the hub wrongly accepted it, the last item would read
         // busy instead of chatgptRequired.
         t.realtime(api::VoiceClosed{t.generation() + 1, api::VoiceUnavailable::Busy});  // another generation
         t.realtime(api::VoiceClosed{t.generation(), api::VoiceUnavailable::ChatgptRequired});
       },
       R"("closed" "chatgptRequired")", false},
      {"audio from the realtime side",
       [](VoiceSession& t, const std::string&) { t.realtime(api::VoiceAudio{{t.generation(), 1, {}, "AAA=", {}}}); },
       R"("closed" "protocol")", false},
      {"a final transcript with a 257-byte item id",
       [](VoiceSession& t, const std::string&) { t.realtime(t.final_of(t.session_id(), std::string(257, 'i'), "x")); },
       R"("closed" "protocol")", false},
      {"a final transcript naming a message the chat lacks",
       [](VoiceSession& t, const std::string&) { t.realtime(t.final_of(t.session_id(), "i", "x", "msg-9")); },
       R"("closed" "protocol")", false},
      {"a media report saying closed",
       [](VoiceSession& t, const std::string& lease) { EXPECT_EQ(t.report(lease, 4, "closed"), R"({"sequence":4})"); },
       R"("closed" null)", false},
      {"the chat deleted", [](VoiceSession& t, const std::string&) { t.hub->stop_chat(t.chats->rows.begin()->first); },
       R"("closed" null)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chats kept by earlier cases must go, or they would be reused here and spoil the check on
    // what is left.
    chats->rows.clear();
    chats->order.clear();
    // A new key per case, since a used one would repeat its old answer. The case index is added to
    // a twelve-digit number, so the first key ends in 100000000000 and the second in 100000000001.
    const std::string key = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + (&c - cases.data()));
    const std::string grant = prepare(key);
    ASSERT_TRUE(grant.starts_with("{")) << grant;
    const std::string lease = lease_of(grant);
    auto own = call(Method::OwnVoiceV2, lease);
    ASSERT_TRUE(own.stream);
    EXPECT_EQ(type_of(next(own.stream)), "snapshot starting");
    c.act(*this, lease);
    std::string last;
    // Snapshots or finals may come before the end, so everything is read and only the last item is
    // compared.
    for (;;) {
      auto item = next(own.stream);
      if (item == "end" || item == "error") break;
      last = item;
    }
    auto v = json::parse(last);
    ASSERT_TRUE(v) << last;
    EXPECT_EQ(json::write(*v->find("type")) + " " + json::write(*v->find("reason")), c.last_item);
    clock.advance(1s);
    // The next case prepares on the same hub and would be answered Busy if this session were still
    // there.
    EXPECT_EQ(hub->has_session(), false);
    EXPECT_EQ(!chats->rows.empty(), c.chat_kept);
  }
}

// The 15 s run from the grant even if nobody takes the session: it is there at 14 s and gone at 15
// s.
TEST_F(VoiceSession, NobodyOwnsIt) {
  const std::string lease = lease_of(prepare(key_a));
  clock.advance(14s);
  EXPECT_TRUE(hub->has_session());
  clock.advance(1s);
  EXPECT_FALSE(hub->has_session());
  EXPECT_EQ(call(Method::OwnVoiceV2, lease).text, "error: voice unavailable: InvalidLease");
  clock.advance(1s);
  EXPECT_TRUE(chats->rows.empty());
}

TEST_F(VoiceSession, AnOwnerThatStopsReadingOverflows) {
  const std::string lease = lease_of(prepare(key_a));
  auto own = call(Method::OwnVoiceV2, lease);
  // Nothing is read meanwhile, so the queue fills up: the starting snapshot and 31 partials take
  // its 32 places, and the next partial ends the session.
  for (int i = 0; i < 40; ++i) realtime(api::VoicePartial{generation(), std::nullopt, "p" + std::to_string(i)});
  EXPECT_FALSE(hub->has_session());
  int items = 0;
  std::string last;
  for (;;) {
    auto item = next(own.stream);
    if (item == "end") break;
    last = item;
    ++items;
  }
  EXPECT_EQ(items, 32);  // the queue's room; the closed event found no place
  EXPECT_EQ(type_of(last), "partial");
}

TEST_F(VoiceSession, DroppingTheStreamEndsTheSession) {
  const std::string lease = lease_of(prepare(key_a));
  auto own = call(Method::OwnVoiceV2, lease);
  // Letting go of the stream is the only signal. No Stop is sent and no time passes, yet the lease
  // is already invalid in the next call.
  own.stream.reset();
  EXPECT_EQ(call(Method::StopVoiceV2, lease).text, "error: voice unavailable: InvalidLease");
}

TEST_F(VoiceSession, ANegotiationWithoutAnswerStopsTheSessionAfter90Seconds) {
  // Has to be set before the offer is sent, so that the agent never answers it.
  chats->agent->hold_answer = true;
  const std::string lease = lease_of(prepare(key_a));
  auto own = call(Method::OwnVoiceV2, lease);
  // Started without waiting, because call would not return while the answer is held back and the
  // clock stands still.
  auto pending = start_call(Method::NegotiateVoiceV2, negotiate_payload(lease, "v=0 offer"));
  // Reports keep the lease; the negotiation's own limit ends it.
  for (int i = 1; i <= 18; ++i) {
    // Eighteen steps of 5 s make the 90 s. The session outlives 30 s here, so the limit on
    // confirming does not end it while the answer is still pending.
    clock.advance(5s);
    report(lease, i);
  }
  clock.advance(1s);
  EXPECT_FALSE(hub->has_session());
  auto answered = finish(pending);
  ASSERT_TRUE(answered);
  ASSERT_FALSE(*answered);
  // The waiting caller gets the same reason as the owner's closed event, so neither is left
  // hanging.
  EXPECT_EQ(answered->error().text(), "voice unavailable: Protocol");
  EXPECT_EQ(type_of(next(own.stream)), "snapshot starting");
  EXPECT_EQ(type_of(next(own.stream)), R"(closed "protocol")");
}

}  // namespace
}  // namespace tessarin::engine::voice

namespace tessarin::engine::voice {
namespace {

// Which voice chat a preparation takes: the newest of this device, its
// config brought up to date, a full one replaced by a new chat bound to the
// same agent session, and the superseded one deleted once the new one holds
// messages.
TEST_F(VoiceSession, ThePreparationChoosesAndKeepsTheVoiceChat) {
  const std::string first = chat_of(prepare(key_a));
  // Preparing again with key_a returns the same grant, which is a way to get at its lease.
  EXPECT_EQ(call(Method::StopVoiceV2, lease_of(prepare(key_a))).text, R"({"ok":true})");
  clock.advance(1s);
  // Unused, so gone: the next preparation makes another.
  EXPECT_FALSE(chats->rows.contains(first));

  // A chat of another device and an archived one are not candidates.
  chats->rows["voice-orchestrator-other"] = {.id = "voice-orchestrator-other", .device_id = "dev-b", .created_at_ms = 9};
  chats->rows["voice-orchestrator-old"] = {.id = "voice-orchestrator-old", .device_id = "dev-a", .archived = true,
                                           .created_at_ms = 9};
  chats->order = {"voice-orchestrator-other", "voice-orchestrator-old"};
  auto old_config = doc::ChatConfig{.harness = doc::HarnessKind::Codex, .model = "older"};
  // The only eligible chat. Its binding must turn up unchanged in the chat that replaces it.
  chats->rows["voice-orchestrator-mine"] = {.id = "voice-orchestrator-mine",
                                            .device_id = "dev-a",
                                            .created_at_ms = 5,
                                            .config = old_config,
                                            .binding = HarnessBinding{"thread-7", "/w", "codex"}};
  chats->order.push_back("voice-orchestrator-mine");
  chats->docs["voice-orchestrator-mine"] = std::make_shared<testing::FakeDoc>();
  // With 1000 messages the chat counts as full, which forces the preparation to make a new one.
  for (int i = 0; i < 1000; ++i)
    chats->docs["voice-orchestrator-mine"]->messages.push_back({"m" + std::to_string(i), api::TranscriptRole::User, "x"});

  const std::string grant = prepare(key_b);
  const std::string rotated = chat_of(grant);
  ASSERT_TRUE(rotated.starts_with("voice-orchestrator-")) << grant;
  EXPECT_NE(rotated, "voice-orchestrator-mine");
  EXPECT_EQ(chats->rows.at(rotated).binding, (HarnessBinding{"thread-7", "/w", "codex"}));
  // The new chat is still empty, so deleting the old one now would lose the only history.
  EXPECT_TRUE(chats->rows.contains("voice-orchestrator-mine"));  // the full chat stays
  EXPECT_NE(std::ranges::find(chats->stopped, "voice-orchestrator-mine"), chats->stopped.end());

  // The new chat gets a message; the next preparation deletes its superseded sibling.
  const std::string sid = session_id();
  // This first message does two things: it keeps the new chat alive after Stop and allows the next
  // preparation to delete the full one.
  realtime(final_of(sid, "item-1", "Keep me"));
  EXPECT_EQ(call(Method::StopVoiceV2, lease_of(grant)).text, R"({"ok":true})");
  clock.advance(1s);
  const std::string next_grant = prepare("1b4e28ba-2fa1-41d2-883f-0016d3cca427",
                                         R"({"harness":"codex","sandbox":"read-only","model":"m3"})");
  // The new chat has room, so it is reused although the model asked for differs; the config is
  // changed in place.
  EXPECT_EQ(chat_of(next_grant), rotated);
  EXPECT_FALSE(chats->rows.contains("voice-orchestrator-mine"));
  EXPECT_TRUE(chats->rows.contains("voice-orchestrator-other"));
  // Its config was brought up to date, its agent session restarted.
  EXPECT_EQ(chats->rows.at(rotated).config->model, "m3");
  EXPECT_EQ(std::ranges::count(chats->stopped, rotated), 1);
}

}  // namespace
}  // namespace tessarin::engine::voice
