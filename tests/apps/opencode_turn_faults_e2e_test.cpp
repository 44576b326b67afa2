// An OpenCode chat over the engine's RPC channel against the scripted
// stand-in server (tests/harness/opencode/fake_opencode.py), for what the
// real server cannot be made to do on demand: a steer whose abort the
// server refuses waits for the turn's end, a permission reply the server
// refuses ends the turn after aborting it, a prompt whose POST fails while
// the server works on it only logs, and a Stop aborts the turn's subagent
// sessions, known and listed, each once.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "chat_watch.hpp"
#include "engine_process.hpp"
#include "support/eventually.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

using test::Transcript;

class OpenCodeTurnFaults : public ::testing::Test, protected testing::RunningEngine {
protected:
  // The stand-in's switches go through the engine's environment to the
  // servers it starts.
  void start_with(std::map<std::string, std::string> switches) {
    env["OPENCODE_EXECUTABLE"] = FAKE_OPENCODE;
    env["FAKE_OPENCODE_LOG"] = log.string();
    env["FAKE_OPENCODE_GATE"] = gate.string();
    for (auto& [name, value] : switches) env[name] = value;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"chat-f","deviceId":")" + device +
                                 R"(","cwd":"~","config":{"harness":"opencode","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    watch_id = testing::watch_messages(*this, transcript, "chat-f");
  }
  template <class Pred>
  bool until(Pred done) {
    return testing::watch_until(*this, transcript, watch_id, done);
  }
  void send(const std::string& text) {
    EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-f","text":")" + text + R"("})").substr(0, 1), "{");
  }
  // Into the running turn, as the window's "send now" does.
  void steer(const std::string& text) {
    const auto queued = call("QueueMessage", R"({"chatId":"chat-f","text":")" + text + R"("})");
    auto queued_id = json::parse(queued);
    ASSERT_TRUE(queued_id && queued_id->find("id")) << queued;
    const auto sent =
        call("SteerQueuedMessageNow", R"({"chatId":"chat-f","id":)" + json::write(*queued_id->find("id")) + "}");
    EXPECT_EQ(sent, R"({"sent":true})");
  }
  std::string server_log() const { return testing::slurp(log); }
  std::string engine_log() const { return engine->out() + engine->err(); }
  bool engine_logged(const std::string& text) const {
    return test::eventually([&] { return engine_log().find(text) != std::string::npos; });
  }
  static std::size_t occurrences(const std::string& text, const std::string& of) {
    std::size_t n = 0;
    for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) ++n;
    return n;
  }
  void open_gate() const { std::ofstream(gate).put('\n'); }
  const json::Value* open_input() const { return transcript.open_input(); }
  static bool says(const Transcript& t, const std::string& text) {
    for (const auto* reply : t.with_role("assistant"))
      if (Transcript::text_of(*reply).find(text) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path log = home.dir.path() / "server.log";
  std::filesystem::path gate = home.dir.path() / "gate";
  Transcript transcript;
  std::uint64_t watch_id = 0;
};

// The server will not abort the turn for the steered message: it is
// delivered once the turn has ended by itself, as the next turn.
TEST_F(OpenCodeTurnFaults, ASteerWhoseAbortIsRefusedWaitsForTheTurnsEnd) {
  ASSERT_NO_FATAL_FAILURE(start_with({{"FAKE_OPENCODE_MODE", "gated"}, {"FAKE_OPENCODE_REFUSE_ABORT", "1"}}));
  send("first");
  ASSERT_TRUE(test::eventually([&] { return server_log().find(R"("text":"first")") != std::string::npos; }));
  ASSERT_NO_FATAL_FAILURE(steer("second"));
  EXPECT_TRUE(engine_logged("steer preempt abort failed; delivering at turn end")) << engine_log();
  EXPECT_EQ(occurrences(server_log(), "POST /session/ses_fake/abort"), 1u) << server_log();
  EXPECT_EQ(server_log().find(R"("text":"second")"), std::string::npos) << "the steer waits: " << server_log();
  open_gate();
  ASSERT_TRUE(test::eventually([&] { return server_log().find(R"("text":"second")") != std::string::npos; }))
      << server_log();
  ASSERT_TRUE(until(testing::replies_settled(2))) << transcript.dump();
  for (const auto* reply : transcript.with_role("assistant"))
    EXPECT_EQ(Transcript::status(*reply), "complete") << transcript.dump();
  stop();
}

// The user allows the call, but the server refuses the reply: the agent
// cannot go on, so its turn is aborted on the server and ends with the
// reason.
TEST_F(OpenCodeTurnFaults, APermissionReplyTheServerRefusesAbortsAndEndsTheTurn) {
  ASSERT_NO_FATAL_FAILURE(start_with({{"FAKE_OPENCODE_MODE", "blocked"}}));
  send("run echo hi");
  ASSERT_TRUE(until([&](const Transcript&) { return open_input() != nullptr; })) << transcript.dump();
  const auto& input = *open_input();
  const auto& question = input.find("questions")->as_array().at(0);
  const std::string answer = R"({"chatId":"chat-f","command":{"kind":"respondInput","requestId":")" +
                             input.find("requestId")->as_string() + R"(","answers":[{"questionId":")" +
                             question.find("id")->as_string() + R"(","labels":["Allow"]}]}})";
  EXPECT_EQ(call("QueueCommand", answer).substr(0, 1), "{");
  ASSERT_TRUE(until(testing::replies_settled(1))) << transcript.dump();
  EXPECT_NE(transcript.dump().find("Could not approve an opencode permission request, so the agent cannot continue"),
            std::string::npos)
      << transcript.dump();
  EXPECT_TRUE(test::eventually([&] { return occurrences(server_log(), "POST /session/ses_fake/abort") == 1; }))
      << server_log();
  stop();
}

// A prompt POST that fails twice while the server visibly works on the
// turn: the failure is only logged and the reply comes.
TEST_F(OpenCodeTurnFaults, AFailedPromptPostWhileTheServerWorksOnTheTurnIsOnlyLogged) {
  ASSERT_NO_FATAL_FAILURE(start_with({{"FAKE_OPENCODE_MODE", "lost"}}));
  send("hello");
  EXPECT_TRUE(
      engine_logged("prompt POST failed but the turn is running: opencode POST /session/ses_fake/prompt_async: 500"))
      << engine_log();
  open_gate();
  ASSERT_TRUE(until(testing::replies_settled(1))) << transcript.dump();
  EXPECT_TRUE(says(transcript, "fake reply")) << transcript.dump();
  EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").back()), "complete") << transcript.dump();
  stop();
}

// The same failure before the server took the turn up ends it with the
// server's answer.
TEST_F(OpenCodeTurnFaults, AFailedPromptPostBeforeTheServerTookItEndsTheTurn) {
  ASSERT_NO_FATAL_FAILURE(start_with({{"FAKE_OPENCODE_MODE", "refuse"}}));
  send("hello");
  ASSERT_TRUE(until(testing::replies_settled(1))) << transcript.dump();
  EXPECT_NE(transcript.dump().find("opencode POST /session/ses_fake/prompt_async: 500 Internal Server Error"),
            std::string::npos)
      << transcript.dump();
  EXPECT_EQ(engine_log().find("prompt POST failed but the turn is running"), std::string::npos) << engine_log();
  stop();
}

// A Stop of a turn whose task call runs a subagent: the root session is
// aborted, then every subagent session the turn knows of (the call's and an
// unclaimed child) and those the server lists, each once.
TEST_F(OpenCodeTurnFaults, AStopAbortsTheTurnsSubagentSessionsEachOnce) {
  ASSERT_NO_FATAL_FAILURE(start_with({{"FAKE_OPENCODE_MODE", "subagent"}}));
  send("look around");
  ASSERT_TRUE(until([](const Transcript& t) {
    for (const auto* reply : t.with_role("assistant"))
      for (const auto& part : reply->find("parts")->as_array())
        if (part.find("kind")->as_string() != "text") return true;
    return false;
  })) << transcript.dump();
  EXPECT_EQ(call("QueueCommand", R"({"chatId":"chat-f","command":{"kind":"interrupt"}})").substr(0, 1), "{");
  ASSERT_TRUE(until(testing::replies_settled(1))) << transcript.dump();
  EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").back()), "aborted") << transcript.dump();
  for (const std::string session : {"ses_child", "ses_orphan", "ses_listed"})
    EXPECT_TRUE(test::eventually(
        [&] { return occurrences(server_log(), "POST /session/" + session + "/abort") == 1; }))
        << session << "\n" << server_log();
  EXPECT_EQ(occurrences(server_log(), "POST /session/ses_fake/abort"), 1u) << server_log();
  stop();
}

}  // namespace
}  // namespace tessarin::apps
