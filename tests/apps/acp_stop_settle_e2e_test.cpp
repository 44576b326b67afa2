// A Stop of an ACP agent's turn over the engine's RPC channel, with the
// scripted agent of the adapter's tests standing in for Hermes: a turn that
// settles eight seconds after its cancel keeps the agent's process for the
// next message; one that never settles has its process retired by the
// adapter, with its warning, and the next message starts another. A Stop
// while the agent makes or loads its session ends the turn before its
// prompt: the agent never receives it.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chat_watch.hpp"
#include "engine_process.hpp"
#include "support/eventually.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

using test::Transcript;

class AcpStopSettle : public ::testing::Test, protected testing::RunningEngine {
protected:
  void start_with(const std::string& settle) {
    env["HERMES_EXECUTABLE"] = FAKE_ACP_AGENT;
    env["FAKE_ACP_SCENARIO"] = "slow_cancel";
    env["FAKE_ACP_SETTLE_SECS"] = settle;
    env["FAKE_ACP_PIDS"] = pids_file.string();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"chat-a","deviceId":")" + device +
                                 R"(","cwd":"~","config":{"harness":"hermes","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    watch_id = testing::watch_messages(*this, transcript, "chat-a");
  }
  template <class Pred>
  bool until(Pred done) {
    return testing::watch_until(*this, transcript, watch_id, done);
  }
  static auto reply_says(std::string text) {
    return [text = std::move(text)](const Transcript& t) {
      for (const auto* reply : t.with_role("assistant"))
        if (Transcript::text_of(*reply).find(text) != std::string::npos) return true;
      return false;
    };
  }
  // The first turn, stopped once the agent works on it.
  void stop_the_first_turn() {
    EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-a","text":"hold"})").substr(0, 1), "{");
    ASSERT_TRUE(until(reply_says("working"))) << transcript.dump();
    EXPECT_EQ(call("QueueCommand", R"({"chatId":"chat-a","command":{"kind":"interrupt"}})").substr(0, 1), "{");
    ASSERT_TRUE(until(testing::replies_settled(1))) << transcript.dump();
    EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").at(0)), "aborted") << transcript.dump();
  }
  // After the Stop the queue waits: the next message is sent at once.
  void send_second() { send_now("chat-a", "second"); }
  void send_now(const std::string& chat, const std::string& text) {
    const auto queued = call("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + R"("})");
    auto queued_id = json::parse(queued);
    ASSERT_TRUE(queued_id && queued_id->find("id")) << queued;
    const auto sent = call("SteerQueuedMessageNow",
                           R"({"chatId":")" + chat + R"(","id":)" + json::write(*queued_id->find("id")) + "}");
    EXPECT_EQ(sent.substr(0, 1), "{") << sent;
    ASSERT_TRUE(until(reply_says("echo:" + text))) << transcript.dump();
  }
  // The process that took each prompt, in order.
  std::vector<std::string> prompt_pids() const {
    std::istringstream lines(testing::slurp(pids_file));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }
  std::string engine_log() const { return engine->out() + engine->err(); }
  // The text of each prompt the agents were sent, in order.
  std::vector<std::string> prompts_sent() const {
    std::istringstream lines(testing::slurp(agent_log));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
      auto message = json::parse(line);
      if (!message || !message->find("method") || message->find("method")->as_string() != "session/prompt") continue;
      out.push_back(json::write(*message->find("params")->find("prompt")));
    }
    return out;
  }
  // How many times the engine has logged a running turn asked to stop.
  std::size_t stops_asked() const {
    const auto log = engine_log();
    std::size_t n = 0;
    for (auto at = log.find(asked_to_stop); at != std::string::npos; at = log.find(asked_to_stop, at + 1)) ++n;
    return n;
  }
  // Whether an agent was sent `method`.
  bool agent_was_sent(std::string_view method) const {
    return testing::slurp(agent_log).find("\"method\": \"" + std::string(method) + "\"") != std::string::npos;
  }
  static bool names(const std::vector<std::string>& prompts, std::string_view text) {
    for (const auto& prompt : prompts)
      if (prompt.find(text) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path pids_file = home.dir.path() / "prompt-pids";
  std::filesystem::path agent_log = home.dir.path() / "agent-log";
  static constexpr std::string_view asked_to_stop = "the running turn was asked to stop";
  // While it is absent the agent holds each session it makes or loads.
  std::filesystem::path session_gate = home.dir.path() / "session-gate";
  Transcript transcript;
  std::uint64_t watch_id = 0;
};

TEST_F(AcpStopSettle, ATurnThatSettlesWithinTheAgentsTimeKeepsItsProcess) {
  ASSERT_NO_FATAL_FAILURE(start_with("8"));
  ASSERT_NO_FATAL_FAILURE(stop_the_first_turn());
  ASSERT_NO_FATAL_FAILURE(send_second());
  const auto pids = prompt_pids();
  ASSERT_EQ(pids.size(), 2u) << testing::slurp(pids_file);
  EXPECT_EQ(pids[0], pids[1]) << "the next message went to the same process";
  EXPECT_EQ(engine_log().find("did not settle"), std::string::npos) << engine_log();
  stop();
}

TEST_F(AcpStopSettle, ATurnThatNeverSettlesRetiresItsProcess) {
  ASSERT_NO_FATAL_FAILURE(start_with("never"));
  ASSERT_NO_FATAL_FAILURE(stop_the_first_turn());
  EXPECT_TRUE(test::eventually([&] {
    return engine_log().find("Hermes did not settle a stopped turn within 12s; retiring the process") !=
           std::string::npos;
  })) << engine_log();
  EXPECT_EQ(engine_log().find("turn stop did not settle"), std::string::npos) << "the agent's own settle ended it";
  const auto first = prompt_pids();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return ::kill(std::stoi(first[0]), 0) != 0; })) << "the process is gone";
  ASSERT_NO_FATAL_FAILURE(send_second());
  const auto pids = prompt_pids();
  ASSERT_EQ(pids.size(), 2u) << testing::slurp(pids_file);
  EXPECT_NE(pids[0], pids[1]);
  stop();
}

// A Stop of a turn whose agent is still making its session (a new chat:
// session/new) or loading it (a chat resumed after the engine's restart:
// session/load) is answered, and the turn ends without its prompt ever
// reaching the agent, however late the session comes; the chat's next
// message is answered.
TEST_F(AcpStopSettle, AStopWhileTheAgentMakesItsSessionSendsItNoPrompt) {
  struct Case {
    const char* name;
    bool resumed;
    const char* method;
  };
  const Case cases[] = {{"a new chat", false, "session/new"}, {"a chat resumed", true, "session/load"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat-held-" + std::to_string(++n);
    env["HERMES_EXECUTABLE"] = FAKE_ACP_AGENT;
    env["FAKE_ACP_SCENARIO"] = "slow_cancel";
    env["FAKE_ACP_LOG"] = agent_log.string();
    env["FAKE_ACP_HOLD_SESSION"] = session_gate.string();
    env["TESSARIN_LOG"] = "info";
    std::filesystem::remove(agent_log);
    std::filesystem::remove(session_gate);
    if (c.resumed) std::ofstream(session_gate) << "open";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                 R"(","cwd":"~","config":{"harness":"hermes","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    transcript = {};
    watch_id = testing::watch_messages(*this, transcript, chat);
    std::size_t settled = 0;
    if (c.resumed) {
      // The chat's first turn makes its session; the engine's restart
      // leaves the next turn to load it.
      EXPECT_EQ(call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"made"})").substr(0, 1), "{");
      ASSERT_TRUE(until(reply_says("echo:made"))) << transcript.dump();
      ASSERT_TRUE(until(testing::replies_settled(++settled))) << transcript.dump();
      stop();
      std::filesystem::remove(session_gate);
      ASSERT_NO_FATAL_FAILURE(start());
      transcript = {};
      watch_id = testing::watch_messages(*this, transcript, chat);
      ASSERT_TRUE(until(testing::replies_settled(settled))) << transcript.dump();
    }
    EXPECT_EQ(call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"unsent words"})").substr(0, 1), "{");
    ASSERT_TRUE(test::eventually([&] { return agent_was_sent(c.method); })) << testing::slurp(agent_log);
    const auto asked_before = stops_asked();
    const auto stopped = call("QueueCommand", R"({"chatId":")" + chat + R"(","command":{"kind":"interrupt"}})");
    EXPECT_EQ(stopped.substr(0, 1), "{") << stopped;
    // The agent answers its session once the Stop has reached the run.
    ASSERT_TRUE(test::eventually([&] { return stops_asked() > asked_before; })) << engine_log();
    std::ofstream(session_gate) << "open";
    ASSERT_TRUE(until(testing::replies_settled(++settled))) << transcript.dump();
    EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").back()), "aborted") << transcript.dump();
    // The chat goes on: its next message, sent at once, is answered after
    // anything the stopped start would have sent.
    ASSERT_NO_FATAL_FAILURE(send_now(chat, "after"));
    const auto prompts = prompts_sent();
    EXPECT_TRUE(names(prompts, "after")) << testing::slurp(agent_log);
    EXPECT_FALSE(names(prompts, "unsent words")) << "the stopped turn's prompt reached the agent: "
                                                  << testing::slurp(agent_log);
    EXPECT_EQ(transcript.dump().find("echo:unsent words"), std::string::npos) << transcript.dump();
    stop();
  }
}

}  // namespace
}  // namespace tessarin::apps
