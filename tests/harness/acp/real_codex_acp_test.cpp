// The real ACP agent codex-acp through the adapter, offline: it runs as the
// Hermes agent (a wrapper drops the "acp" argument) against the fake
// Responses API on loopback named by its CODEX_HOME. Skips when the pinned
// codex-acp is not installed in the build folder.
#include <gmock/gmock.h>

#include <cctype>
#include <set>
#include <sstream>

#include <unistd.h>

#include "acp_test_support.hpp"
#include "harness/codex/fake_responses.hpp"
#include "support/proc_table.hpp"
#include "support/required_program.hpp"

namespace tessarin::harness::acp::testing {
namespace {

using harness::testing::FakeResponses;
using ::testing::Contains;

std::filesystem::path codex_acp_program() {
  return std::filesystem::path(TESSARIN_CODEX_ACP_DIR) / "node_modules/@zed-industries/codex-acp-linux-x64/bin/codex-acp";
}

// Answers each question with its first option.
class FirstOption final : public UserInputRequester {
public:
  AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    auto [tx, rx] = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    std::lock_guard lock(mutex_);
    asked_.insert(asked_.end(), questions.begin(), questions.end());
    tx.send({doc::UserInputAnswer{questions.front().id, {questions.front().options.front()}}});
    return std::move(rx);
  }
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }

private:
  mutable std::mutex mutex_;
  std::vector<doc::UserInputQuestion> asked_;
};

class RealCodexAcp : public AcpFixture {
protected:
  void SetUp() override {
    AcpFixture::SetUp();
    NEED_INSTALLED(test::missing_file(codex_acp_program(), "the pinned codex-acp"));
    std::filesystem::create_directories(repo);
    dir.write("home/.codex/config.toml",
              "model = \"test-model\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n"
              "[model_providers.fake]\nname = \"fake\"\nbase_url = \"http://127.0.0.1:" +
                  std::to_string(fake.port()) +
                  "/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n");
    wrapper = dir.script("bin/hermes", "exec '" + codex_acp_program().string() + "'");
  }

  AcpHarness harness() const {
    return AcpHarness(hermes_agent(), environment({{"HERMES_EXECUTABLE", wrapper.string()}}), rt::system_clock());
  }
  SessionStart codex_request(std::string prompt, bool auto_approve = false) const {
    SessionStart start;
    start.prompt = std::move(prompt);
    start.cwd = repo.string();
    start.auto_approve = auto_approve;
    start.env = {{"HOME", (dir / "home").string()},
                 {"CODEX_HOME", (dir / "home/.codex").string()},
                 {"RUST_LOG", "error"}};
    return start;
  }
  // The events of the first turn and of what follows once input ends.
  std::vector<doc::AgentEvent> one_turn(SessionStart start, std::shared_ptr<UserInputRequester> user = {}) {
    auto adapter = harness();
    return harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
      auto started = co_await AcpFixture::start(adapter, std::move(start), std::move(user));
      EXPECT_TRUE(started) << started.error().text();
      if (!started) co_return std::vector<doc::AgentEvent>{};
      auto events = co_await until_done(*started);
      // The agent announces its commands late, after the turn's own end.
      for (;;) {
        auto next = co_await rt::with_timeout(rt::system_clock(), 3s, started->stream->next());
        if (!next || !*next) break;
        events.push_back(std::move(**next));
        if (std::holds_alternative<ev::AvailableCommands>(events.back())) break;
      }
      started->inputs = {};
      auto tail = co_await rest(*started);
      events.insert(events.end(), tail.begin(), tail.end());
      co_return events;
    }());
  }

  // The parent and the process group of a running process.
  static std::optional<std::pair<int, int>> parent_and_group(int pid) {
    const auto stat = test::proc_stat(pid);
    if (!stat || stat->state == 'Z') return std::nullopt;
    return std::pair{static_cast<int>(stat->ppid), static_cast<int>(stat->pgrp)};
  }
  // The running processes of this test process's agent children, and of
  // their process groups.
  static std::set<int> agent_processes(const std::set<int>& groups = {}) {
    std::set<int> found;
    for (const int pid : test::proc_pids()) {
      auto family = parent_and_group(pid);
      if (!family) continue;
      if (groups.contains(family->second)) {
        found.insert(pid);
        continue;
      }
      const auto text = test::proc_file(pid, "cmdline").value_or(std::string());
      if (family->first == ::getpid() && text.find(codex_acp_program().string()) != std::string::npos) found.insert(pid);
    }
    return found;
  }

  static json::Value reply_text(std::string text) {
    return FakeResponses::item_done(FakeResponses::message("msg_1", std::move(text)));
  }

  FakeResponses fake;
  std::filesystem::path wrapper;
};

TEST_F(RealCodexAcp, TurnGivesSessionTextCommandsUsageAndDone) {
  fake.push({FakeResponses::created(), FakeResponses::text_delta("msg_1", "Hello "),
             FakeResponses::text_delta("msg_1", "there."), FakeResponses::item_done(FakeResponses::message("msg_1", "Hello there.")),
             FakeResponses::completed(30, 4)});
  auto events = one_turn(codex_request("say hello"));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ev::SessionStarted>(events.front()));
  EXPECT_EQ(std::get<ev::SessionStarted>(events.front()).harness, HarnessKind::Hermes);
  EXPECT_FALSE(std::get<ev::SessionStarted>(events.front()).session_id.empty());
  // Before the reply the agent may print a notice of its own.
  EXPECT_TRUE(text_of(events).ends_with("Hello there.")) << text_of(events);
  auto kinds = types(events);
  EXPECT_THAT(kinds, Contains("availableCommands"));
  EXPECT_THAT(kinds, Contains("contextUsage"));
  const auto& done = last_done(events);
  EXPECT_EQ(done.status, doc::DoneStatus::Completed) << done.error.value_or("");
  EXPECT_EQ(done.session_id, std::get<ev::SessionStarted>(events.front()).session_id);
}

TEST_F(RealCodexAcp, PermissionWaitsForTheUsersAnswer) {
  // A command that asks to leave the sandbox needs the user's approval.
  auto args = json::write(FakeResponses::object(
      {{"cmd", "touch approved.txt"}, {"sandbox_permissions", "require_escalated"}, {"justification", "write the file"}}));
  auto call = FakeResponses::object({{"type", "function_call"}, {"id", "fc_call_1"}, {"call_id", "call_1"},
                                     {"name", "exec_command"}, {"arguments", args}});
  fake.push({FakeResponses::created(), FakeResponses::item_done(std::move(call)), FakeResponses::completed()});
  fake.push({FakeResponses::created(), FakeResponses::text_delta("msg_1", "Made it."),
             FakeResponses::item_done(FakeResponses::message("msg_1", "Made it.")), FakeResponses::completed()});
  auto user = std::make_shared<FirstOption>();
  auto events = one_turn(codex_request("make the file"), user);
  EXPECT_GE(user->asked(), 1u) << "a chat that does not auto-approve asks the user";
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Completed) << last_done(events).error.value_or("");
  EXPECT_TRUE(std::filesystem::exists(repo / "approved.txt")) << "the allowed command ran";
}

TEST_F(RealCodexAcp, StopEndsTheTurnInterruptedAndLeavesNoChild) {
  fake.push({FakeResponses::created(), FakeResponses::text_delta("msg_1", "slow"), FakeResponses::completed()}, 20s);
  std::set<int> groups;
  auto adapter = harness();
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(adapter, codex_request("take your time"));
    EXPECT_TRUE(started) << started.error().text();
    if (!started) co_return std::vector<doc::AgentEvent>{};
    auto first = co_await until(*started, "sessionStarted");
    groups = agent_processes();  // the agent leads its own group
    started->cancel.cancel();
    auto tail = co_await rest(*started);
    first.insert(first.end(), tail.begin(), tail.end());
    co_return first;
  }());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Interrupted);
  // Nothing of the agent runs on: neither the agent nor anything in its
  // process group.
  EXPECT_FALSE(groups.empty());
  EXPECT_TRUE(agent_processes(groups).empty());
}

// A stop of the turn cancels it and keeps the agent: the next message runs
// in the same session and the same process.
TEST_F(RealCodexAcp, AStoppedTurnKeepsTheAgentForTheNextMessage) {
  fake.push({FakeResponses::created(), reply_text("Too late."), FakeResponses::completed()}, 3s);
  fake.push({FakeResponses::created(), reply_text("Second reply."), FakeResponses::completed()});
  std::set<int> during, after;
  auto adapter = harness();
  std::vector<doc::AgentEvent> stopped, next;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(adapter, codex_request("take your time"));
    EXPECT_TRUE(started) << started.error().text();
    if (!started) co_return;
    stopped = co_await until(*started, "sessionStarted");
    // The turn is at the model.
    for (int i = 0; i < 1000 && fake.bodies().empty(); ++i) co_await rt::sleep(rt::system_clock(), 10ms);
    during = agent_processes();
    started->interrupt->notify_one();
    auto turn = co_await until_done(*started);
    stopped.insert(stopped.end(), turn.begin(), turn.end());
    co_await say(*started, "again");
    next = co_await until_done(*started);
    after = agent_processes();
    started->inputs = {};
    (void)co_await rest(*started);
  }());
  ASSERT_FALSE(stopped.empty());
  const auto session = std::get<ev::SessionStarted>(stopped.front()).session_id;
  EXPECT_EQ(last_done(stopped).status, doc::DoneStatus::Interrupted);
  ASSERT_FALSE(next.empty());
  for (const auto& e : next) EXPECT_FALSE(std::holds_alternative<ev::SessionStarted>(e));
  EXPECT_EQ(last_done(next).status, doc::DoneStatus::Completed) << last_done(next).error.value_or("");
  EXPECT_EQ(last_done(next).session_id, std::optional<std::string>(session));
  EXPECT_TRUE(text_of(next).ends_with("Second reply.")) << text_of(next);
  EXPECT_FALSE(during.empty());
  EXPECT_EQ(after, during) << "the same agent process ran the next message";
  EXPECT_TRUE(agent_processes().empty());
}

TEST_F(RealCodexAcp, AsGrokASteerCancelsTheTurnAndBecomesTheNextPrompt) {
  // Whether or not the cancelled turn reached the model, each request gets
  // the same reply, held back a moment so that the steer meets a running turn.
  fake.push({FakeResponses::created(), reply_text("Steered reply."), FakeResponses::completed()}, 1s);
  fake.push({FakeResponses::created(), reply_text("Steered reply."), FakeResponses::completed()}, 1s);
  AcpHarness adapter(grok_agent(), environment({{"GROK_EXECUTABLE", wrapper.string()}}), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(adapter, codex_request("first"));
    EXPECT_TRUE(started) << started.error().text();
    if (!started) co_return std::vector<doc::AgentEvent>{};
    auto seen = co_await until(*started, "sessionStarted");
    co_await say(*started, "steer");
    auto turn = co_await until_done(*started);
    seen.insert(seen.end(), turn.begin(), turn.end());
    co_return seen;
  }());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<ev::SessionStarted>(events.front()).harness, HarnessKind::Grok);
  auto kinds = types(events);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 1) << "the cancelled turn ends without a done";
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "steered"), 1);
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Completed) << last_done(events).error.value_or("");
  EXPECT_TRUE(text_of(events).ends_with("Steered reply.")) << text_of(events);
  // The model's last request carries the steer: alone when the cancelled
  // turn had shown output (the agent's own notice), else after its text.
  auto bodies = fake.bodies();
  ASSERT_GE(bodies.size(), 1u);
  const auto& last = bodies.back();
  EXPECT_TRUE(last.find("\"steer\"") != std::string::npos || last.find("first\\n\\nsteer") != std::string::npos)
      << last.substr(last.size() > 1500 ? last.size() - 1500 : 0);
}

TEST_F(RealCodexAcp, AsGrokASettingsChangeMidTurnWaitsForTheTurnAndStartsTheNext) {
  // Grok cancels a running turn for a plain steer; a message that changes
  // the settings lets the turn finish and starts the next one after them.
  fake.push({FakeResponses::created(), reply_text("First reply."), FakeResponses::completed()}, 1s);
  fake.push({FakeResponses::created(), reply_text("Second reply."), FakeResponses::completed()});
  AcpHarness adapter(grok_agent(), environment({{"GROK_EXECUTABLE", wrapper.string()}}), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(adapter, codex_request("first"));
    EXPECT_TRUE(started) << started.error().text();
    if (!started) co_return std::vector<doc::AgentEvent>{};
    auto seen = co_await until(*started, "sessionStarted");
    co_await say_with(*started, "second", codex_request("second", /*auto_approve=*/true));
    auto first = co_await until_done(*started);
    auto second = co_await until_done(*started);
    seen.insert(seen.end(), first.begin(), first.end());
    seen.insert(seen.end(), second.begin(), second.end());
    co_return seen;
  }());
  auto kinds = types(events);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 2);
  for (const auto& e : events)
    if (auto* done = std::get_if<ev::Done>(&e))
      EXPECT_EQ(done->status, doc::DoneStatus::Completed) << done->error.value_or("");
  const auto text = text_of(events);
  const auto first = text.find("First reply.");
  EXPECT_TRUE(first != std::string::npos && text.find("Second reply.", first) != std::string::npos) << text;
  EXPECT_EQ(fake.bodies().size(), 2u) << "the first turn ran to its end";
}

}  // namespace
}  // namespace tessarin::harness::acp::testing
