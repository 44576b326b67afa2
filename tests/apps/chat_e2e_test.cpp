// The engine's main job end to end, over its real RPC channel: a chat made
// with Mutate, a message queued with QueueMessage, and the mock agent's turn
// arriving in the WatchDocMessages stream; further messages, an error turn,
// an interrupt, and a restart in the middle of a turn.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine_process.hpp"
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
  std::uint64_t watch(const std::string& chat) {
    auto id = next_id++;
    client->send(id, "WatchDocMessages", R"({"chatId":")" + chat + R"("})");
    transcript.apply(client->next_item(id));
    return id;
  }
  // Items of the watch until `done` holds for the transcript; false when
  // the stream went quiet first.
  template <class Pred>
  bool until(std::uint64_t watch_id, Pred done) {
    while (!done(transcript)) {
      auto item = client->next_item(watch_id, 30s);
      if (item.is_null()) return false;
      transcript.apply(item);
    }
    return true;
  }
  static auto replies_settled(std::size_t count) {
    return [count](const Transcript& t) {
      auto replies = t.with_role("assistant");
      if (replies.size() < count) return false;
      for (const auto* r : replies)
        if (Transcript::status(*r) == "streaming") return false;
      return true;
    };
  }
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
  env["TESSARIN_MOCK_DELAY_MS"] = "40";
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

}  // namespace
}  // namespace tessarin::apps
