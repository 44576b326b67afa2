// The engine's main job end to end, over its real RPC channel: a chat made
// with Mutate, a message queued with QueueMessage, and the mock agent's turn
// arriving in the WatchDocMessages stream; further messages, an error turn,
// an interrupt, a change of the chat's agent, a restart in the middle of a
// turn, and kills (SIGKILL) in the windows where an acknowledged message could
// go unanswered.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "chat_watch.hpp"
#include "engine_process.hpp"
#include "support/store_file.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;

using test::Transcript;

class ChatEndToEnd : public ::testing::Test, protected testing::RunningEngine {
protected:
  Transcript transcript;

  ChatEndToEnd() { env["TESSARIN_MOCK_THINKING"] = "1"; }

  void create_chat(const std::string& chat) {
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }
  // Watches the chat's messages; the watch's stream id.
  std::uint64_t watch(const std::string& chat) { return testing::watch_messages(*this, transcript, chat); }
  // Items of the watch until `done` holds for the transcript; false when
  // the stream went quiet first.
  template <class Pred>
  bool until(std::uint64_t watch_id, Pred done) {
    return testing::watch_until(*this, transcript, watch_id, done);
  }
  // The chat's message with this text has a completed reply before the
  // next user message.
  static bool answered(const Transcript& t, std::string_view text) {
    bool after = false;
    for (const auto& id : t.order) {
      const auto& entry = t.entries.at(id);
      const auto role = entry.find("role") ? entry.find("role")->as_string() : std::string_view();
      if (role == "user") {
        if (after) return false;
        after = Transcript::text_of(entry) == text;
      } else if (after && role == "assistant" && Transcript::status(entry) == "complete") {
        return true;
      }
    }
    return false;
  }
  // A chat made and the engine restarted, so that a kill cannot take the
  // chat's settings with it.
  void create_chat_kept(const std::string& chat) {
    create_chat(chat);
    stop();
    start();
  }
  void kill_engine() {
    ::kill(engine->pid(), SIGKILL);
    engine->wait();
    client.reset();
  }
  // Queues `text` in a new chat and kills the engine once the message
  // stands in the chat, its start held before the agent runs.
  void kill_before_the_run(const std::string& chat, const std::string& text) {
    env["TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS"] = "60000";
    ASSERT_NO_FATAL_FAILURE(start());
    create_chat_kept(chat);
    auto w = watch(chat);
    EXPECT_EQ(call("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + R"("})").substr(0, 1), "{");
    ASSERT_TRUE(until(w, [](const Transcript& t) { return !t.with_role("user").empty(); })) << transcript.dump();
    kill_engine();
    env.erase("TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS");
  }
  // Whether the engine's ledger of taken commands holds one within 30 s
  // (the store is read as another process reads it).
  bool until_a_command_is_taken() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(home.data, ec))
        if (entry.path().filename() == "docs.sqlite3" && taken_commands(entry.path()) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static int taken_commands(const std::filesystem::path& store) {
    sqlite3* db = nullptr;
    int count = 0;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM processed_commands", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        count = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
  }
  // A new watch of the chat in a fresh transcript (after a restart).
  std::uint64_t rewatch(const std::string& chat) {
    transcript = {};
    return watch(chat);
  }
  static auto replies_settled(std::size_t count) { return testing::replies_settled(count); }
};

TEST_F(ChatEndToEnd, FirstMessageBecomesAMockTurnAndASecondOneAnother) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-1");
  auto w = watch("chat-1");
  EXPECT_TRUE(transcript.order.empty());

  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-1","text":"hello"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_settled(1))) << transcript.dump();
  auto users = transcript.with_role("user");
  ASSERT_EQ(users.size(), 1u) << transcript.dump();
  EXPECT_EQ(Transcript::text_of(*users[0]), "hello");
  const auto& reply = *transcript.with_role("assistant").at(0);
  EXPECT_EQ(Transcript::status(reply), "complete") << transcript.dump();
  auto kinds = Transcript::part_kinds(reply);
  std::set<std::string> seen(kinds.begin(), kinds.end());
  EXPECT_TRUE(seen.contains("reasoning")) << transcript.dump();
  EXPECT_TRUE(seen.contains("text")) << transcript.dump();
  EXPECT_TRUE(seen.contains("tool")) << transcript.dump();
  EXPECT_NE(Transcript::text_of(reply).find("Mock harness reporting in."), std::string::npos) << transcript.dump();

  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-1","text":"and again"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_settled(2))) << transcript.dump();
  EXPECT_EQ(transcript.with_role("user").size(), 2u);
  EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").at(1)), "complete");
  stop();
}

TEST_F(ChatEndToEnd, AnErrorTurnEndsErroredWithItsMessage) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-e");
  auto w = watch("chat-e");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-e","text":"/error the build is broken"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_settled(1))) << transcript.dump();
  // The reply ends with the error as its part; the message itself is done.
  const auto& reply = *transcript.with_role("assistant").at(0);
  EXPECT_EQ(Transcript::status(reply), "complete") << transcript.dump();
  EXPECT_EQ(Transcript::part_kinds(reply), std::vector<std::string>{"error"}) << transcript.dump();
  EXPECT_NE(json::write(reply).find("the build is broken"), std::string::npos) << transcript.dump();
  stop();
}

// A message steered into the running turn, and an interrupt of the next.
TEST_F(ChatEndToEnd, ASteerReachesTheRunningTurnAndAnInterruptStopsIt) {
  // Slow enough that the interrupt lands mid-reply on a loaded machine too
  // (a sanitizer build running the whole suite took over two seconds).
  env["TESSARIN_MOCK_DELAY_MS"] = "200";
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-s");
  auto w = watch("chat-s");
  auto streaming = [](const Transcript& t) {
    auto replies = t.with_role("assistant");
    return !replies.empty() && Transcript::status(*replies.back()) == "streaming";
  };
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-s","text":"first"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, streaming)) << transcript.dump();
  // Queued while the turn runs, the message waits; sent now, it is steered in.
  auto queued = call("QueueMessage", R"({"chatId":"chat-s","text":"look at the tests too"})");
  auto queued_id = json::parse(queued);
  ASSERT_TRUE(queued_id && queued_id->find("id")) << queued;
  auto steered = call("SteerQueuedMessageNow", R"({"chatId":"chat-s","id":)" +
                                                   json::write(*queued_id->find("id")) + "}");
  EXPECT_EQ(steered.substr(0, 1), "{") << steered;
  ASSERT_TRUE(until(w, [](const Transcript& t) {
    for (const auto* user : t.with_role("user"))
      if (Transcript::text_of(*user) == "look at the tests too") return true;
    return false;
  })) << transcript.dump();
  ASSERT_TRUE(until(w, replies_settled(1))) << transcript.dump();

  // A second turn, interrupted while it streams.
  const auto before = transcript.with_role("assistant").size();
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-s","text":"second"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [&](const Transcript& t) {
    auto replies = t.with_role("assistant");
    return replies.size() > before && Transcript::status(*replies.back()) == "streaming";
  })) << transcript.dump();
  auto interrupted = call("QueueCommand", R"({"chatId":"chat-s","command":{"kind":"interrupt"}})");
  EXPECT_TRUE(interrupted.starts_with(R"({"commandId":")")) << interrupted;
  ASSERT_TRUE(until(w, replies_settled(before + 1))) << transcript.dump();
  const auto& cut = *transcript.with_role("assistant").back();
  EXPECT_EQ(Transcript::status(cut), "aborted") << transcript.dump();
  EXPECT_EQ(Transcript::text_of(cut).find("Mock harness reporting in."), std::string::npos) << transcript.dump();
  stop();
}

// A chat answered by the mock agent and changed with setChatConfig to Claude
// Code (its scripted stand-in program, which echoes its prompt) answers the
// next message with that agent, without a restart: the switch marker stands
// before the message, and the agent taking over is given the conversation.
// Changed to a kind whose program is not installed here, the next turn ends
// errored with the reason.
TEST_F(ChatEndToEnd, AChatChangedToAnotherAgentAnswersWithIt) {
  env["CLAUDE_CODE_EXECUTABLE"] = FAKE_CLAUDE;
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-p");
  auto w = watch("chat-p");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-p","text":"hello mock"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_settled(1))) << transcript.dump();
  EXPECT_NE(Transcript::text_of(*transcript.with_role("assistant").at(0)).find("Mock harness reporting in."),
            std::string::npos)
      << transcript.dump();

  auto set_agent = [&](std::string_view harness) {
    return call("Mutate", R"({"op":"setChatConfig","chatId":"chat-p","config":{"harness":")" + std::string(harness) +
                              R"(","sandbox":"workspace-write"}})");
  };
  ASSERT_EQ(set_agent("claude-code"), R"({"ok":true})");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-p","text":"over to you"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_settled(2))) << transcript.dump();
  const auto reply = Transcript::text_of(*transcript.with_role("assistant").at(1));
  EXPECT_TRUE(reply.starts_with("echo: This conversation was started with a different AI provider")) << reply;
  EXPECT_NE(reply.find("User: hello mock"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\n\nover to you")) << reply;

  auto markers = transcript.with_role("system");
  ASSERT_EQ(markers.size(), 1u) << transcript.dump();
  const auto& part = markers[0]->find("parts")->as_array().at(0);
  EXPECT_EQ(part.find("kind")->as_string(), "switch");
  EXPECT_EQ(part.find("fromHarness")->as_string(), "mock");
  EXPECT_EQ(part.find("toHarness")->as_string(), "claude-code");
  EXPECT_EQ(part.find("to")->as_string(), "Claude Code") << transcript.dump();
  auto at = [&](const json::Value* entry) {
    return std::find(transcript.order.begin(), transcript.order.end(), std::string(entry->find("id")->as_string())) -
           transcript.order.begin();
  };
  EXPECT_EQ(at(markers[0]) + 1, at(transcript.with_role("user").at(1))) << transcript.dump();

  ASSERT_EQ(set_agent("opencode"), R"({"ok":true})");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-p","text":"anyone there?"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_settled(3))) << transcript.dump();
  const auto& errored = *transcript.with_role("assistant").at(2);
  EXPECT_EQ(Transcript::part_kinds(errored), std::vector<std::string>{"error"}) << transcript.dump();
  EXPECT_NE(json::write(errored).find("harness binary not found: opencode (searched PATH"), std::string::npos)
      << transcript.dump();
  EXPECT_EQ(transcript.with_role("system").size(), 2u) << transcript.dump();
  stop();
}

// The mock agent offers no slash commands and no skills; a chat that this
// engine does not host names no folder to look in.
TEST_F(ChatEndToEnd, ListingsForAChatOfTheMockAgent) {
  start();
  create_chat("chat-l");
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"chat-far","deviceId":"dev-far","cwd":"/srv",)"
                           R"("config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  const struct {
    std::string_view method, params, reply;
  } cases[] = {
      {"ListCommands", R"({"harness":"mock","chatId":"chat-l"})", "[]"},
      {"ListSkills", R"({"harness":"mock","chatId":"chat-l"})", "[]"},
      {"ListSkills", R"({"harness":"mock"})", "[]"},
      {"ListCommands", R"({"harness":"mock","chatId":"chat-none"})", R"(err: "bad params: chat not found")"},
      {"ListSkills", R"({"harness":"mock","chatId":"chat-far"})",
       R"(err: "bad params: chat belongs to another device")"},
      {"ListCommands", R"({"chatId":"chat-l"})", R"(err: "bad params: missing field `harness`")"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, std::string(c.params)), c.reply) << c.method << " " << c.params;
  stop();
}

// The engine stops in the middle of a turn; the next engine finds every
// message and finishes the cut reply.
TEST_F(ChatEndToEnd, AStopMidTurnLosesNoMessage) {
  env["TESSARIN_MOCK_DELAY_MS"] = "40";
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-r");
  auto w = watch("chat-r");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-r","text":"a long one"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [](const Transcript& t) { return !t.with_role("assistant").empty(); })) << transcript.dump();
  stop();

  ASSERT_NO_FATAL_FAILURE(start());
  transcript = {};
  w = watch("chat-r");
  auto users = transcript.with_role("user");
  ASSERT_EQ(users.size(), 1u) << transcript.dump();
  EXPECT_EQ(Transcript::text_of(*users[0]), "a long one");
  ASSERT_TRUE(until(w, [](const Transcript& t) {
    auto replies = t.with_role("assistant");
    return !replies.empty() && Transcript::status(*replies.back()) == "complete";
  })) << transcript.dump();
  for (const auto* reply : transcript.with_role("assistant"))
    EXPECT_NE(Transcript::status(*reply), "streaming") << transcript.dump();
  stop();
}

// Killed after the message stands in the chat and before its agent runs
// (the start is held there), the next engine answers it.
TEST_F(ChatEndToEnd, AMessageKilledBeforeItsRunIsAnsweredByTheNextEngine) {
  ASSERT_NO_FATAL_FAILURE(kill_before_the_run("chat-k", "answer me"));
  ASSERT_NO_FATAL_FAILURE(start());
  auto w = rewatch("chat-k");
  EXPECT_TRUE(until(w, [](const Transcript& t) { return answered(t, "answer me"); })) << transcript.dump();
  EXPECT_EQ(transcript.with_role("user").size(), 1u) << transcript.dump();
  stop();
}

// Killed once the message's run command is taken and before its message
// is written (the run is held there): nothing of it ran, and the next
// engine answers it instead of rejecting it.
TEST_F(ChatEndToEnd, AMessageKilledBeforeItStandsInTheChatIsAnsweredByTheNextEngine) {
  env["TESSARIN_TEST_PAUSE_BEFORE_USER_MESSAGE_MS"] = "60000";
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat_kept("chat-b");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-b","text":"not written yet"})").substr(0, 1), "{");
  ASSERT_TRUE(until_a_command_is_taken());
  kill_engine();
  env.erase("TESSARIN_TEST_PAUSE_BEFORE_USER_MESSAGE_MS");

  ASSERT_NO_FATAL_FAILURE(start());
  auto w = rewatch("chat-b");
  EXPECT_TRUE(until(w, [](const Transcript& t) { return answered(t, "not written yet"); })) << transcript.dump();
  EXPECT_EQ(transcript.with_role("user").size(), 1u) << transcript.dump();
  stop();
}

// The same kill, and the run's marker lost as a power cut loses a file not
// yet flushed: the message stands unanswered until the user's retry, which
// sends it again (once).
TEST_F(ChatEndToEnd, RetryDeliverySendsAgainAMessageLeftUnansweredByAKill) {
  ASSERT_NO_FATAL_FAILURE(kill_before_the_run("chat-t", "try me again"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.data))
    if (entry.path().extension() == ".resume") std::filesystem::remove(entry.path());
  ASSERT_NO_FATAL_FAILURE(start());
  auto w = rewatch("chat-t");
  ASSERT_EQ(transcript.with_role("user").size(), 1u) << transcript.dump();
  EXPECT_TRUE(transcript.with_role("assistant").empty()) << transcript.dump();
  EXPECT_EQ(call("RetryDelivery", R"({"chatId":"chat-t"})"), "{}");
  EXPECT_TRUE(until(w, [](const Transcript& t) { return answered(t, "try me again"); })) << transcript.dump();
  EXPECT_EQ(transcript.with_role("user").size(), 1u) << transcript.dump();
  stop();
}

// Killed mid-turn with a message queued behind the turn: the next engine
// resumes the cut turn to its end before the queue goes on. The resumed
// start is held a while, and a message queued meanwhile runs the queue's
// delivery while the resume is on its way.
TEST_F(ChatEndToEnd, AResumedTurnEndsBeforeTheQueueGoesOn) {
  env["TESSARIN_MOCK_DELAY_MS"] = "40";
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat_kept("chat-q");
  auto w = watch("chat-q");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-q","text":"first"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [](const Transcript& t) {
    auto replies = t.with_role("assistant");
    return !replies.empty() && Transcript::status(*replies.back()) == "streaming";
  })) << transcript.dump();
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-q","text":"second"})").substr(0, 1), "{");
  kill_engine();

  env["TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS"] = "3000";
  ASSERT_NO_FATAL_FAILURE(start());
  w = rewatch("chat-q");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-q","text":"third"})").substr(0, 1), "{");
  EXPECT_TRUE(until(w, [](const Transcript& t) {
    return answered(t, "first") && answered(t, "second") && answered(t, "third");
  })) << transcript.dump();
  EXPECT_EQ(transcript.with_role("user").size(), 3u) << transcript.dump();
  stop();
}

// A kill after a reply ended complete and was saved, before its run's
// marker went, leaves that marker beside a finished reply: the state is
// made here by putting back the marker taken while the reply streamed. The
// next engine does not run the message again, and the queue goes on.
TEST_F(ChatEndToEnd, AReplyCompleteBeforeAKillIsNotRunAgain) {
  env["TESSARIN_MOCK_DELAY_MS"] = "40";
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat_kept("chat-o");
  auto w = watch("chat-o");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-o","text":"only once"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [](const Transcript& t) {
    auto replies = t.with_role("assistant");
    return !replies.empty() && Transcript::status(*replies.back()) == "streaming";
  })) << transcript.dump();
  std::map<std::filesystem::path, std::string> markers;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.data))
    if (entry.path().extension() == ".resume") markers[entry.path()] = fs::read_file(entry.path()).value();
  ASSERT_EQ(markers.size(), 1u);
  ASSERT_TRUE(until(w, [](const Transcript& t) { return answered(t, "only once"); })) << transcript.dump();
  stop();
  for (const auto& [path, text] : markers) ASSERT_TRUE(fs::write_file_atomic(path, text));

  ASSERT_NO_FATAL_FAILURE(start());
  w = rewatch("chat-o");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-o","text":"then this"})").substr(0, 1), "{");
  EXPECT_TRUE(until(w, [](const Transcript& t) { return answered(t, "then this"); })) << transcript.dump();
  std::size_t complete = 0;
  for (const auto* reply : transcript.with_role("assistant")) complete += Transcript::status(*reply) == "complete";
  EXPECT_EQ(complete, 2u) << transcript.dump();
  EXPECT_EQ(transcript.with_role("user").size(), 2u) << transcript.dump();
  stop();
}

// An engine rolled back to after an update meets the store the newer one
// migrated: it starts, keeps the chat with its messages, and answers the
// next one, and what the newer engine added to the store stays.
TEST_F(ChatEndToEnd, AnEngineStartsOnTheStoreANewerEngineMigratedAndKeepsItsChats) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-n");
  auto w = watch("chat-n");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-n","text":"before the update"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [](const Transcript& t) { return answered(t, "before the update"); })) << transcript.dump();
  stop();
  const auto store = test::docs_file(home.data);
  ASSERT_FALSE(store.empty());
  ASSERT_EQ(test::run_sql(store, "ALTER TABLE snapshots ADD COLUMN format INTEGER NOT NULL DEFAULT 2;"
                                 "INSERT INTO schema_migrations VALUES (99, 1000);"),
            "");

  ASSERT_NO_FATAL_FAILURE(start());
  w = rewatch("chat-n");
  EXPECT_TRUE(answered(transcript, "before the update")) << transcript.dump();
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-n","text":"after the rollback"})").substr(0, 1), "{");
  EXPECT_TRUE(until(w, [](const Transcript& t) { return answered(t, "after the rollback"); })) << transcript.dump();
  stop();
  // Nothing was migrated down: the newer column and version are there.
  EXPECT_EQ(test::run_sql(store, "SELECT format FROM snapshots"), "");
  EXPECT_EQ(test::run_sql(store, "INSERT INTO schema_migrations VALUES (99, 1)"),
            "UNIQUE constraint failed: schema_migrations.version");
}

}  // namespace
}  // namespace tessarin::apps
