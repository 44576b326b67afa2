// Two engine programs of one account behind one sync address (the fake
// sync service and the fake relay), with the scripted Codex program as the
// agents. Chat Y on A waits on a permission request; the agent of chat X on
// B tries to approve it, with the chat rooms live and with them cut (the
// relay the only road). B cannot see Y's request, so it refuses the answer;
// A's agent is never granted, and the person declines it from A.
#include <gtest/gtest.h>

#include "api/chats/agent_reach.hpp"
#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/fake_codex_threads.hpp"
#include "support/pending_input.hpp"
#include "sync_and_relay.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;

using test::eventually;

std::string quoted(const std::filesystem::path& p) { return json::write(json::Value(p.string())); }

// A Codex chat of `e` in its home folder, and its first run with `prompt`.
void start_codex_chat(apps::testing::RunningEngine& e, std::string_view chat, std::string_view prompt) {
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" + e.device +
                                 R"(","cwd":)" + quoted(e.home.home) +
                                 R"(,"config":{"harness":"codex","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto queued = e.call("QueueCommand", R"({"chatId":")" + std::string(chat) +
                                           R"(","command":{"kind":"run","messageId":"m-)" + std::string(chat) +
                                           R"(","request":{"prompt":")" + std::string(prompt) + R"(","cwd":)" +
                                           quoted(e.home.home) + R"(,"sandbox":"workspace-write","harness":"codex"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
}

// The input the chat's agent waits on, as `e` shows it.
test::PendingInput pending_input(apps::testing::RunningEngine& e, std::string_view chat) {
  return test::pending_input_ids(*e.client, e.next_id++, chat);
}

std::string answer(std::string_view chat, const test::PendingInput& input, std::string_view label) {
  return R"({"chatId":")" + std::string(chat) + R"(","command":{"kind":"respondInput","requestId":")" + input.first +
         R"(","answers":[{"questionId":")" + input.second + R"(","labels":[")" + std::string(label) + R"("]}]}})";
}

TEST(AgentAnswerAcrossDevices, AnAgentOnBApprovesNoPermissionRequestOfAChatHostedOnA) {
  SyncAndRelay address;
  apps::testing::RunningEngine a, b;
  const auto answers = a.home.dir.path() / "answers.jsonl";
  const auto threads = b.home.dir.path() / "threads.jsonl";
  for (auto* e : {&a, &b}) {
    address.serve(*e);
    e->env["CODEX_EXECUTABLE"] = std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py";
    e->env["TESSARIN_SESSION_IDLE_MS"] = "120000";
  }
  a.env["FAKE_ANSWER_LOG"] = answers.string();
  b.env["FAKE_THREAD_LOG"] = threads.string();
  for (auto* e : {&a, &b}) ASSERT_NO_FATAL_FAILURE(e->start());
  ASSERT_TRUE(eventually([&] { return address.relay.hosts() == 2; }, 30s)) << a.engine->err();

  ASSERT_NO_FATAL_FAILURE(start_codex_chat(a, "chat-y", "please ASK_APPROVAL"));
  ASSERT_NO_FATAL_FAILURE(start_codex_chat(b, "chat-x", "hello"));
  const auto credential = test::chat_credential(threads, "chat-x");
  ASSERT_TRUE(credential) << test::engine_file_text(threads);
  const auto permission = pending_input(a, "chat-y");
  ASSERT_FALSE(permission.first.empty());
  // B knows the chat and shows its pending request.
  ASSERT_TRUE(eventually([&] { return pending_input(b, "chat-y") == permission; }, 60s));

  auto port = b.engine->wait_for_port();
  ASSERT_TRUE(port);
  ::tessarin::test::RpcClient agent(*port, *credential);
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  std::uint64_t id = 100;
  const std::string refused = "err: " + json::write(json::Value(api::approval_input_text()));
  EXPECT_EQ(agent.call(id++, "QueueCommand", answer("chat-y", permission, "Yes")), refused);
  // With the chat rooms cut, the relay would be the road: still refused.
  address.fake.stall(true);
  EXPECT_EQ(agent.call(id++, "QueueCommand", answer("chat-y", permission, "Yes")), refused);
  address.fake.stall(false);

  // The permission is still the person's: declined from A, never granted.
  auto declined = a.call("QueueCommand", answer("chat-y", permission, "No"));
  ASSERT_TRUE(declined.starts_with(R"({"commandId":")")) << declined;
  ASSERT_TRUE(eventually([&] { return test::engine_file_text(answers).find("decline") != std::string::npos; }, 60s))
      << test::engine_file_text(answers);
  EXPECT_EQ(test::engine_file_text(answers).find(R"("accept")"), std::string::npos) << test::engine_file_text(answers);
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tessarin::engine::registry_room
