// A Hermes chat end to end over the engine's real RPC channel: the real ACP
// agent codex-acp stands in for Hermes (a wrapper drops its "acp"
// argument) and runs offline against the fake Responses API. A
// QueueMessage's reply arrives in the WatchDocMessages stream; a command
// that needs approval is a question and runs once respondInput allows it;
// an interrupt ends the reply aborted. Skips when codex-acp is absent.
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/text.hpp"
#include "chat_watch.hpp"
#include "engine_process.hpp"
#include "harness/codex/fake_responses.hpp"
#include "support/required_program.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

using harness::testing::FakeResponses;
using test::Transcript;
using namespace std::chrono_literals;

class HermesChatEndToEnd : public ::testing::Test, protected testing::RunningEngine {
protected:
  void SetUp() override {
    const std::filesystem::path program =
        std::filesystem::path(CODEX_ACP_DIR) / "node_modules/@zed-industries/codex-acp-linux-x64/bin/codex-acp";
    NEED_INSTALLED(test::missing_file(program, "codex-acp"));
    const auto codex_home = home.dir.path() / ".codex";
    std::filesystem::create_directories(codex_home);
    std::ofstream(codex_home / "config.toml")
        << "model = \"test-model\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n"
           "[model_providers.fake]\nname = \"fake\"\nbase_url = \"http://127.0.0.1:"
        << fake.port() << "/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n";
    const auto wrapper = home.dir.path() / "hermes";
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << program.string() << "'\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    env["HERMES_EXECUTABLE"] = wrapper.string();
    env["CODEX_HOME"] = codex_home.string();
    env["RUST_LOG"] = "error";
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
                                 R"(","cwd":"~","config":{"harness":"hermes","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }
  const json::Value* open_input() const { return transcript.open_input(); }
  static json::Value reply_text(std::string text) {
    return FakeResponses::item_done(FakeResponses::message("msg_1", std::move(text)));
  }

  FakeResponses fake;
  Transcript transcript;
};

TEST_F(HermesChatEndToEnd, AQueuedMessagesReplyStreamsIn) {
  fake.push({FakeResponses::created(), FakeResponses::text_delta("msg_1", "Hello from the fake model."),
             reply_text("Hello from the fake model."), FakeResponses::completed()});
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-h");
  auto w = watch("chat-h");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-h","text":"say hello"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, testing::replies_settled(1))) << transcript.dump();
  auto replies = transcript.with_role("assistant");
  EXPECT_NE(Transcript::text_of(*replies.at(0)).find("Hello from the fake model."), std::string::npos)
      << transcript.dump();
  EXPECT_EQ(Transcript::status(*replies.at(0)), "complete") << transcript.dump();
}

TEST_F(HermesChatEndToEnd, ThePermissionIsAQuestionAndTheCommandRunsOnlyAfterItIsAllowed) {
  const auto marker = home.dir.path() / "approved.txt";
  auto args = json::write(FakeResponses::object({{"cmd", "touch " + marker.string()},
                                                 {"sandbox_permissions", "require_escalated"},
                                                 {"justification", "write the file"}}));
  fake.push({FakeResponses::created(),
             FakeResponses::item_done(FakeResponses::object({{"type", "function_call"}, {"id", "fc_call_1"},
                                                             {"call_id", "call_1"}, {"name", "exec_command"},
                                                             {"arguments", args}})),
             FakeResponses::completed()});
  fake.push({FakeResponses::created(), reply_text("Made it."), FakeResponses::completed()});
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-q");
  auto w = watch("chat-q");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-q","text":"make the file"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [&](const Transcript&) { return open_input() != nullptr; })) << transcript.dump();
  const auto& input = *open_input();
  const auto& question = input.find("questions")->as_array().at(0);
  EXPECT_EQ(question.find("header")->as_string(), "Agent question");
  const auto& options = question.find("options")->as_array();
  ASSERT_FALSE(options.empty());
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the command waits for the answer";
  const std::string answer = R"({"chatId":"chat-q","command":{"kind":"respondInput","requestId":")" +
                             input.find("requestId")->as_string() + R"(","answers":[{"questionId":")" +
                             question.find("id")->as_string() + R"(","labels":[)" + json::write(options.front()) +
                             R"(]}]}})";
  EXPECT_EQ(call("QueueCommand", answer).substr(0, 1), "{");
  ASSERT_TRUE(until(w, testing::replies_settled(1))) << transcript.dump();
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_NE(Transcript::text_of(*transcript.with_role("assistant").back()).find("Made it."), std::string::npos)
      << transcript.dump();
}

TEST_F(HermesChatEndToEnd, AnInterruptEndsTheReplyAborted) {
  fake.push({FakeResponses::created(), reply_text("too late"), FakeResponses::completed()}, 20s);
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-i");
  auto w = watch("chat-i");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-i","text":"take your time"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [](const Transcript& t) { return !t.with_role("assistant").empty(); })) << transcript.dump();
  EXPECT_EQ(call("QueueCommand", R"({"chatId":"chat-i","command":{"kind":"interrupt"}})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, testing::replies_settled(1))) << transcript.dump();
  EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").back()), "aborted") << transcript.dump();
}

}  // namespace
}  // namespace tessarin::apps
