// A chat's turn through the real Codex program, offline: the engine's
// session runtime runs the Codex adapter against a fake Responses API on
// loopback; the approval is put to the user in the chat, the command runs
// once answered, and the reply lands in the chat document. An interrupt
// stops a turn whose command still runs. Skips when the pinned Codex is not
// installed in the build folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env/environment.hpp"
#include "engine/sessions/support.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/codex/fake_responses.hpp"
#include "harness/codex/realtime_session.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using harness::testing::FakeResponses;

std::filesystem::path codex_program() {
  auto bin = env::Environment::from_process().raw("TESSARIN_TEST_BIN_DIR").value_or("bin");
  return std::filesystem::path(bin) / ".." / "agents" / "codex" / "node_modules" / ".bin" / "codex";
}

class CodexTurns : public SessionsTest {
protected:
  void SetUp() override {
    NEED_INSTALLED(test::missing_file(codex_program(), "the pinned Codex CLI"));
    auto home = dir / "home";
    std::filesystem::create_directories(home / ".codex");
    std::ofstream(home / ".codex" / "config.toml")
        << "model = \"test-model\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n"
           "[model_providers.fake]\nname = \"fake\"\nbase_url = \"http://127.0.0.1:"
        << fake.port() << "/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n";
    env = {{"HOME", home.string()}, {"CODEX_HOME", (home / ".codex").string()}};
    harnesses->insert_ready(doc::HarnessKind::Codex, std::make_shared<harness::CodexHarness>(codex_program(),
        env::Environment::from_process(), rt::system_clock()));
    make_sessions();
  }

  TurnStart codex_turn(std::string prompt) {
    auto t = turn("chat-1", std::move(prompt), "msg-1");
    t.kind = doc::HarnessKind::Codex;
    t.request.harness = doc::HarnessKind::Codex;
    t.request.env = env;
    t.request.sandbox = doc::SandboxMode::DangerFullAccess;
    t.request.auto_approve = false;
    return t;
  }

  // Answers the chat's open question with "Yes".
  void approve() {
    ASSERT_TRUE(pump_until([&] { return status("chat-1") == SessionStatus::AwaitingInput; }));
    const doc::part::Input* input = nullptr;
    auto list = messages("chat-1");
    for (const auto& p : list.back().parts)
      if (auto* i = std::get_if<doc::part::Input>(&p)) input = i;
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->questions.size(), 1u);
    EXPECT_EQ(input->questions[0].header, "Approve command");
    EXPECT_TRUE(sessions->answer_input("chat-1", input->request_id, {{input->questions[0].id, {"Yes"}}}));
  }

  FakeResponses fake;
  std::map<std::string, std::string> env;
};

TEST_F(CodexTurns, ApprovedCommandAndReplyLandInTheChat) {
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::exec_call("call_1", "touch made.txt")),
             FakeResponses::completed()});
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::message("msg_1", "All done.")),
             FakeResponses::completed()});
  auto runtime_id = start(codex_turn("make the file"));
  ASSERT_FALSE(runtime_id.starts_with("error")) << runtime_id;
  approve();
  ASSERT_TRUE(pump_until([&] { return outcome("chat-1").has_value(); }));
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  EXPECT_TRUE(std::filesystem::exists(work / "made.txt"));
  auto lines = transcript("chat-1");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "user:complete:text=make the file");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_THAT(all, ::testing::HasSubstr("tool"));
  EXPECT_THAT(all, ::testing::HasSubstr("All done."));
  auto tags = journal->tags("chat-1");
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.front(), "sessionStarted");
  EXPECT_EQ(tags.back(), "done");
}

TEST_F(CodexTurns, InterruptStopsTheRunningCommand) {
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::exec_call("call_1", "sleep 30")),
             FakeResponses::completed()});
  auto runtime_id = start(codex_turn("wait a while"));
  ASSERT_FALSE(runtime_id.starts_with("error")) << runtime_id;
  approve();
  ASSERT_TRUE(pump_until([&] { return status("chat-1") == SessionStatus::Working; }));
  auto interrupt = rt::spawn(runtime.executor(), sessions->interrupt_turn("chat-1"));
  ASSERT_TRUE(pump_until([&] { return interrupt.is_finished(); }));
  ASSERT_TRUE(pump_until([&] { return outcome("chat-1").has_value(); }));
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Interrupted);
  auto lines = transcript("chat-1");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines.back().starts_with("assistant:aborted")) << lines.back();
  EXPECT_EQ(journal->tags("chat-1").back(), "done");
}

// The voice session's turnless start: the real app server opens the thread
// and asks the model nothing, the chat stays idle and empty, and the run's
// voice side answers on the same connection (offline there is no ChatGPT
// account). The chat's next message is a turn of that same runtime.
TEST_F(CodexTurns, ATurnlessStartOpensTheSessionForVoice) {
  auto attach = codex_turn("");
  auto slot = finish(sessions->attach_session("chat-1", doc::HarnessKind::Codex, attach.request));
  ASSERT_TRUE(slot.has_value()) << slot.error().chain_text();
  ASSERT_TRUE(pump_until([&] { return (*slot)->ready.get(); }));
  auto handle = std::static_pointer_cast<harness::codex_voice::VoiceHandle>((*slot)->get());
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(messages("chat-1").empty());
  EXPECT_TRUE(fake.bodies().empty());
  EXPECT_FALSE(sessions->is_turn_running("chat-1"));
  const auto tags = journal->tags("chat-1");
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.front(), "sessionStarted");

  auto answer = rt::oneshot<std::expected<std::vector<std::string>, harness::codex_voice::VoiceReason>>();
  ASSERT_EQ(handle->commands.try_send(harness::codex_voice::PrepareVoice{std::move(answer.sender), true}),
            rt::TrySend::sent);
  std::optional<std::optional<std::expected<std::vector<std::string>, harness::codex_voice::VoiceReason>>> voices;
  ASSERT_TRUE(pump_until([&] {
    voices = answer.receiver.try_recv();
    return voices.has_value();
  }));
  ASSERT_TRUE(voices->has_value());
  ASSERT_FALSE(voices->value().has_value());
  EXPECT_EQ(voices->value().error(), harness::codex_voice::VoiceReason::ChatgptRequired);
  // Asked again, the live runtime's slot is given back.
  auto again = finish(sessions->attach_session("chat-1", doc::HarnessKind::Codex, attach.request));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), slot->get());

  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::message("msg_1", "Hi there.")),
             FakeResponses::completed()});
  auto runtime_id = start(codex_turn("say hi"));
  ASSERT_FALSE(runtime_id.starts_with("error")) << runtime_id;
  ASSERT_TRUE(pump_until([&] { return outcome("chat-1").has_value(); }));
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  EXPECT_EQ(sessions->realtime_slot("chat-1"), *slot);
  std::string all;
  for (const auto& l : transcript("chat-1")) all += l + "\n";
  EXPECT_THAT(all, ::testing::HasSubstr("Hi there."));
}

// A realtime conversation keeps the parked session past the idle limit;
// once it is over, the limit ends the runtime.
TEST_F(CodexTurns, ARealtimeConversationKeepsTheParkedSession) {
  SessionTimings timings;
  timings.session_idle = LimitSetting{true, std::chrono::milliseconds(60'000)};
  make_sessions(timings);
  auto slot = finish(sessions->attach_session("chat-1", doc::HarnessKind::Codex, codex_turn("").request));
  ASSERT_TRUE(slot.has_value()) << slot.error().chain_text();
  ASSERT_TRUE(pump_until([&] { return (*slot)->ready.get(); }));
  (*slot)->realtime_running.store(true);
  advance(std::chrono::milliseconds(61'000));
  advance(std::chrono::milliseconds(61'000));
  // Long enough for a runtime told to end to be gone (its app server ends
  // within moments).
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    settle();
  }
  EXPECT_TRUE(sessions->has_runtime("chat-1"));
  (*slot)->realtime_running.store(false);
  advance(std::chrono::milliseconds(61'000));
  EXPECT_TRUE(pump_until([&] { return !sessions->has_runtime("chat-1"); }));
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
