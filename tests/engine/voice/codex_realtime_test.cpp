// A voice session over a Codex realtime voice task against a scripted
// `codex app-server` (a child speaking JSON-RPC lines): the availability
// check decides the grant, the client's offer reaches thread/realtime/start
// and the fake's SDP answer comes back verbatim, its transcript delta and
// segment reach the owner, the segment lands once in the voice chat, and
// Stop ends the stream with closed. A non-ChatGPT account gets no grant.
#include <fstream>

#include <gtest/gtest.h>

#include "api/methods/method_catalog.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "engine/voice/codex_link.hpp"
#include "engine/voice/voice_hub.hpp"
#include "engine/voice/voice_methods.hpp"
#include "fake_voice.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::voice {
namespace {

namespace cv = harness::codex_voice;
using api::Method;

// Must equal the answer of the fake app server byte for byte, CRLF line ends included, because the
// test compares the entire reply.
constexpr std::string_view sdp_answer = "v=0\r\no=- 4242 2 IN IP4 127.0.0.1\r\ns=fake realtime answer\r\n";

// Joins the real parts end to end: method table, hub, bridge, voice task and JSON-RPC client, with
// the child process at the far end. A test calls start_fake first, since hub and methods are null
// until then.
class CodexRealtime : public ::testing::Test {
protected:
  test::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  rt::Executor ex = runtime.executor();
  std::shared_ptr<testing::FakeChats> chats = std::make_shared<testing::FakeChats>();
  std::optional<harness::process::Child> child;
  // A member, so that the guard is not destroyed when start_fake returns.
  std::optional<harness::VoiceRouterGuard> router_guard;
  // A second sender beside the one the bridge owns. It keeps the command channel open until
  // TearDown resets it.
  std::optional<rt::Sender<cv::VoiceCommand>> to_task;
  rt::CancellationToken stop_task;
  rt::TaskTracker tasks;
  std::shared_ptr<VoiceHub> hub;
  std::shared_ptr<const dispatch::MethodTable> methods;

  void start_fake(std::string account) {
    // The same segment is sent twice under one id, so the owner should see two finals while the
    // chat gets one message. The temporary stream closes at the end of this statement, so the file
    // is complete before the child starts.
    std::ofstream(dir.path() / "after.json") << R"([
      ["thread/realtime/item/transcript/delta", {"threadId": "$THREAD", "delta": "Hel", "itemId": "it-1"}],
      ["thread/realtime/item/completed", {"threadId": "$THREAD", "item": {"type": "transcriptSegment",
        "text": "Hello engine", "role": "user", "realtimeSessionId": "$SESSION", "id": "it-1"}}],
      ["thread/realtime/item/completed", {"threadId": "$THREAD", "item": {"type": "transcriptSegment",
        "text": "Hello engine", "role": "user", "realtimeSessionId": "$SESSION", "id": "it-1"}}]])";
    harness::process::Command command("python3", env::Environment::from_process());
    command.arg(std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py");
    command.set_env("FAKE_AFTER_START", (dir.path() / "after.json").string());
    command.set_env("FAKE_ACCOUNT", account);
    command.stdin_mode = harness::process::Stdio::pipe;
    command.stdout_mode = harness::process::Stdio::pipe;
    // Ties the process to the child member, so that it does not outlive the fixture.
    command.kill_on_drop = true;
    auto spawned = harness::process::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error().message();
    // The handle stays in the fixture while its two pipes are moved on into the client.
    child.emplace(std::move(*spawned));
    auto started = harness::JsonRpcClient::start(ex, std::move(child->stdin_pipe), std::move(child->stdout_pipe));
    auto router = rt::channel<harness::JsonRpcIncoming>(256);
    router_guard.emplace(started.client.set_voice_router({std::move(router.sender)}));
    auto commands = rt::channel<cv::VoiceCommand>(8);
    cv::VoiceTaskInputs in{.client = started.client,
                           .incoming = std::move(router.receiver),
                           .thread_id = "thread-1",
                           .context = {"/work/project", "openai"},
                           .commands = std::move(commands.receiver),
                           .clock = rt::system_clock(),
                           .stop = stop_task};
    // The receiver has to be taken before the next line moves `in` away. Subscribing before the
    // task is spawned also means that its first events have a listener.
    auto events = in.events.subscribe();
    (void)tasks.spawn(ex, cv::voice_session_task(std::move(in)));
    // Copied here because the next line moves the original sender into the bridge.
    to_task = commands.sender;
    // With the override set, FakeChats hands out this link in place of the one scripted by
    // FakeAgentSide.
    chats->link_override = bridge_codex_voice(ex, tasks, std::move(commands.sender), std::move(events));
    hub = VoiceHub::create({.executor = ex, .clock = rt::system_clock(), .device_id = "dev-a", .chats = chats});
    methods = testing::voice_method_table(hub);
  }

  // The order matters. The hub shuts down first, while the voice task can still answer its
  // commands; then the task is told to stop and the remaining sender and link are released.
  // Waiting comes last, because the tasks might not end before that. The hub is null if the fake
  // could not be started.
  void TearDown() override {
    if (hub) rt::block_on(runtime, hub->shutdown());
    stop_task.cancel();
    to_task.reset();
    chats->link_override.reset();
    rt::block_on(runtime, tasks.wait());
  }

  struct Outcome {
    std::string text;
    rpc::ReplyStreamPtr stream;
  };
  // Runs one method to its end and unwraps the layers in turn: a failed task, an error of the
  // method, then either a JSON value or a stream. The payload is spliced in as it stands, so it
  // must be valid JSON text.
  Outcome call(Method m, const std::string& payload) {
    auto params = json::parse(R"({"targetDeviceId":"dev-a","payload":)" + payload + "}");
    auto result = rt::block_on(runtime, methods->arm(m)->run(api::params_envelope(std::move(*params))));
    if (!result) return {"task failed", nullptr};
    if (!*result) return {"error: " + result->error().text(), nullptr};
    if (auto* value = std::get_if<json::Value>(&**result)) return {json::write(*value), nullptr};
    return {"stream", std::move(std::get<rpc::ReplyStreamPtr>(**result))};
  }
  // Reads one stream item as JSON text. The 20 second limit turns a silent stream into "error"
  // instead of a hanging test, and a stream that finished gives "end".
  std::string next(const rpc::ReplyStreamPtr& stream) {
    auto op = stream->next();
    auto step = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), std::chrono::seconds(20), std::move(op)));
    if (!step || !*step) return "error";
    if (!**step) return "end";
    return json::write(***step);
  }
};

TEST_F(CodexRealtime, ANegotiatedSessionCarriesTranscriptsIntoTheChat) {
  start_fake("chatgpt");
  const std::string grant =
      call(Method::PrepareVoiceV2,
           R"({"attemptKey":"0f8fad5b-d9cb-469f-a165-70867728950e","config":{"harness":"codex","sandbox":"read-only"},"voice":"ember"})")
          .text;
  ASSERT_TRUE(grant.find(R"("voices":["cove","ember"])") != std::string::npos) << grant;
  // The lease is kept as JSON text, so that the later calls can splice it in unchanged.
  const std::string lease = json::write(*json::parse(grant)->find("lease"));
  const std::string chat = json::parse(grant)->find("chatId")->as_string();
  // The owner's stream is opened before negotiating, so the transcripts that follow the realtime
  // start have a reader.
  auto own = call(Method::OwnVoiceV2, lease);
  ASSERT_TRUE(own.stream);
  EXPECT_NE(next(own.stream).find(R"("phase":"starting")"), std::string::npos);

  const std::string offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  // The offer goes through json::write because its CRLF line ends need escaping inside a JSON
  // string.
  const std::string answer = call(Method::NegotiateVoiceV2, R"({"lease":)" + lease +
                                                                 R"(,"negotiationId":"16fd2706-8baf-433b-82eb-8c7fada847da","offer":)" +
                                                                 json::write(json::Value(offer)) + "}")
                                 .text;
  EXPECT_EQ(answer, R"({"negotiationId":"16fd2706-8baf-433b-82eb-8c7fada847da","answer":)" +
                        json::write(json::Value(std::string(sdp_answer))) + "}");
  EXPECT_NE(call(Method::ConfirmVoiceMediaV2, R"({"lease":)" + lease +
                                                  R"(,"negotiationId":"16fd2706-8baf-433b-82eb-8c7fada847da","muted":false})")
                .text.find(R"("phase":"active")"),
            std::string::npos);

  std::vector<std::string> types;
  // Other items may come between the transcripts, so the loop collects types until the second
  // "final" and gives up after eight items.
  while (types.size() < 8) {
    auto item = next(own.stream);
    if (item == "end" || item == "error") break;
    auto v = json::parse(item);
    types.push_back(v->find("type")->as_string());
    if (types.back() == "final" && std::ranges::count(types, std::string("final")) == 2) break;
  }
  EXPECT_NE(std::ranges::find(types, std::string("partial")), types.end());
  EXPECT_EQ(std::ranges::count(types, std::string("final")), 2);
  ASSERT_TRUE(chats->docs.contains(chat));
  // FakeDoc appends whatever it is given, repeated ids included. A single message therefore shows
  // that the duplicate was dropped before it reached the document.
  ASSERT_EQ(chats->docs.at(chat)->messages.size(), 1u);
  EXPECT_EQ(chats->docs.at(chat)->messages[0].text, "Hello engine");

  EXPECT_EQ(call(Method::StopVoiceV2, lease).text, R"({"ok":true})");
  std::string last;
  // Drains the stream and keeps the latest item, so "closed" has to be the very last one before
  // the end.
  for (;;) {
    auto item = next(own.stream);
    if (item == "end" || item == "error") break;
    last = item;
  }
  EXPECT_EQ(last, R"({"type":"closed","generation":1,"reason":null})");
}

TEST_F(CodexRealtime, AnAccountThatIsNotChatGptGetsNoGrant) {
  // Only the account differs from the session above, so the refusal comes from the account check.
  start_fake("apikey");
  EXPECT_EQ(call(Method::PrepareVoiceV2,
                 R"({"attemptKey":"0f8fad5b-d9cb-469f-a165-70867728950e","config":{"harness":"codex","sandbox":"read-only"}})")
                .text,
            "error: voice unavailable: ChatgptRequired");
}

}  // namespace
}  // namespace tessarin::engine::voice
