// A Cursor chat end to end over the engine's real RPC channel: the engine
// runs the real shim, which imports a fake Cursor SDK from a pre-seeded
// install (the real SDK needs Cursor's service). A reply's text and tool
// calls arrive in WatchDocMessages, a message sent mid-turn reaches the SDK
// as a steer, an interrupt ends the reply aborted, and the next message
// continues the same conversation.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "chat_watch.hpp"
#include "engine_process.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

using test::Transcript;

// Keys are tried in order: a resumed prompt also carries the texts an
// interrupted run lost.
const char* sdk_script = R"({"byPrompt":{
  "and again":{"steps":[{"update":{"type":"text-delta","text":"resumed here"}}]},
  "hello cursor":{"steps":[
    {"update":{"type":"text-delta","text":"Hello from Cursor. "}},
    {"update":{"type":"tool-call-started","callId":"t1","toolCall":{"type":"shell","args":{"command":"ls"}}}},
    {"sleepMs":1500},
    {"update":{"type":"tool-call-completed","callId":"t1","toolCall":{"type":"shell","args":{"command":"ls"},"result":{"status":"success","value":{"exitCode":0}}}}},
    {"untilSteers":1},
    {"update":{"type":"text-delta","text":"Took your note."}}]},
  "slow":{"steps":[{"update":{"type":"text-delta","text":"thinking slowly"}},{"untilCancel":true}]}}})";

class CursorChatEndToEnd : public ::testing::Test, protected testing::RunningEngine {
protected:
  void SetUp() override {
    const auto adapters = home.dir.path() / "adapters";
    const auto package = adapters / "@cursor__sdk/1.0.32";
    std::filesystem::create_directories(package / "node_modules/@cursor/sdk");
    std::ofstream(package / ".tessarin-install-ok") << "1.0.32";
    std::filesystem::copy_file(FAKE_CURSOR_SDK, package / "node_modules/@cursor/sdk/index.mjs");
    std::ofstream(package / "node_modules/@cursor/sdk/package.json")
        << R"({"name":"@cursor/sdk","type":"module","exports":"./index.mjs"})";
    std::ofstream(home.dir.path() / "sdk-script.json") << sdk_script;
    env["TESSARIN_ADAPTERS_DIR"] = adapters.string();
    env["TESSARIN_CURSOR_STATE_DIR"] = (home.dir.path() / "cursor-state").string();
    env["CURSOR_API_KEY"] = "dummy-key";
    env["FAKE_CURSOR_SCRIPT"] = (home.dir.path() / "sdk-script.json").string();
    env["FAKE_CURSOR_LOG"] = calls_log.string();
  }

  std::uint64_t watch(const std::string& chat) {
    transcript = {};
    return testing::watch_messages(*this, transcript, chat);
  }
  template <class Pred>
  bool until(std::uint64_t watch_id, Pred done) {
    return testing::watch_until(*this, transcript, watch_id, done);
  }
  void create_chat(const std::string& chat) {
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                 R"(","cwd":"~","config":{"harness":"cursor","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }
  bool reply_has(const std::string& text) const {
    for (const auto* reply : transcript.with_role("assistant"))
      if (Transcript::text_of(*reply).find(text) != std::string::npos) return true;
    return false;
  }
  bool has_tool_part() const {
    for (const auto* reply : transcript.with_role("assistant"))
      for (const auto& kind : Transcript::part_kinds(*reply))
        if (kind == "tool") return true;
    return false;
  }
  // The fake SDK's calls of one kind.
  std::vector<json::Value> calls(const std::string& name) const {
    std::vector<json::Value> out;
    std::ifstream in(calls_log);
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v && v->find("call")->as_string() == name) out.push_back(std::move(*v));
    }
    return out;
  }

  // What the fake SDK saw and the engine logged, for failure messages.
  std::string diagnostics() const {
    std::string out = "sdk calls:\n" + slurp(calls_log);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.data))
      if (entry.path().extension() == ".log" || entry.path().filename().string().find("log") != std::string::npos)
        if (entry.is_regular_file()) out += "\n" + entry.path().string() + ":\n" + slurp(entry.path());
    return out;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path calls_log = home.dir.path() / "sdk-calls.jsonl";
  Transcript transcript;
};

TEST_F(CursorChatEndToEnd, TextAndToolCallsStreamInAndAMidTurnMessageIsASteer) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-c");
  auto w = watch("chat-c");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-c","text":"hello cursor"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [&](const Transcript&) { return has_tool_part() && reply_has("Hello from Cursor."); }))
      << transcript.dump();
  EXPECT_EQ(call("QueueCommand", R"({"chatId":"chat-c","command":{"kind":"steer","prompt":"note this too"}})").substr(0, 1),
            "{");
  ASSERT_TRUE(until(w, [&](const Transcript& t) {
    return reply_has("Took your note.") && Transcript::status(*t.with_role("assistant").back()) == "complete";
  })) << transcript.dump() << diagnostics();
  const auto steers = calls("steer");
  ASSERT_EQ(steers.size(), 1U);
  EXPECT_EQ(steers[0].find("text")->as_string(), "note this too");
  EXPECT_EQ(calls("send").size(), 1U) << "the note joined the running turn";
  EXPECT_EQ(transcript.with_role("user").size(), 2U) << transcript.dump();
  // The repository's own hooks and MCP commands never start.
  const auto created = calls("create");
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(json::write(*created[0].find("options")->find("local")->find("settingSources")),
            R"(["user","team","mdm","plugins"])");
}

TEST_F(CursorChatEndToEnd, AnInterruptEndsTheReplyAbortedAndTheNextMessageContinuesTheConversation) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-i");
  auto w = watch("chat-i");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-i","text":"answer slow"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [&](const Transcript&) { return reply_has("thinking slowly"); })) << transcript.dump();
  EXPECT_EQ(call("QueueCommand", R"({"chatId":"chat-i","command":{"kind":"interrupt"}})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, testing::replies_settled(1))) << transcript.dump();
  EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").back()), "aborted") << transcript.dump();

  // The interrupt ends the session: the shim closes its agent and exits.
  for (int i = 0; i < 200 && calls("close").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(calls("close").size(), 1U) << diagnostics();
  // After an interrupt the queue waits; the message is sent on its own.
  const auto queued = call("QueueMessage", R"({"chatId":"chat-i","text":"and again"})");
  auto queued_id = json::parse(queued);
  ASSERT_TRUE(queued_id && queued_id->find("id")) << queued;
  const auto sent = call("SteerQueuedMessageNow", R"({"chatId":"chat-i","id":)" + json::write(*queued_id->find("id")) + "}");
  EXPECT_EQ(sent.substr(0, 1), "{") << sent;
  ASSERT_TRUE(until(w, [&](const Transcript& t) {
    return reply_has("resumed here") && Transcript::status(*t.with_role("assistant").back()) == "complete";
  })) << queued << transcript.dump() << diagnostics();
  // One conversation: created once, then resumed by its agent id under the
  // same lease.
  EXPECT_EQ(calls("create").size(), 1U);
  const auto resumed = calls("resume");
  ASSERT_EQ(resumed.size(), 1U) << diagnostics();
  EXPECT_EQ(resumed[0].find("agentId")->as_string(), "agent-1");
  // The interrupted prompt was never saved: it goes along as history.
  const auto sends = calls("send");
  ASSERT_EQ(sends.size(), 2U);
  EXPECT_NE(sends[1].find("message")->as_string().find(R"("interruptedUserMessages":["answer slow"])"),
            std::string::npos)
      << sends[1].find("message")->as_string();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.dir.path() / "cursor-state/by-agent"), std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tessarin::apps
