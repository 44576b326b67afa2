// Turn inputs that cannot go to the agent at once: a changed model or
// option waits for the running turn to end and is applied before the turn
// it starts; a failed change ends only that turn; the owner's stop ends a
// change still waiting for the agent; a steer the agent refuses for want
// of a turn while its prompt stays unanswered settles the dead turn; and a
// steer still in flight when its turn ends reaches the agent once, whether
// its reply comes after the turn's, or never within a second of it.
#include <gmock/gmock.h>

#include "acp_test_support.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::harness::acp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AcpTurnInputs : public AcpFixture {
protected:
  bool prompt_answered() const {
    for (const auto& v : received())
      if (v.find("answered")) return true;
    return false;
  }
  static std::vector<std::string> prompt_texts(const std::vector<json::Value>& prompts) {
    std::vector<std::string> out;
    for (const auto& p : prompts) out.push_back(p.find("params")->find("prompt")->as_array()[0].find("text")->as_string());
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& v : received())
      if (const auto* m = v.find("method"); m != nullptr && m->is_string()) out.push_back(m->as_string());
    return out;
  }
};

TEST_F(AcpTurnInputs, AChangedSettingMidTurnWaitsForTheTurnsEnd) {
  // Grok cancels a running turn for a plain steer; a settings change must not.
  AcpHarness harness(fake_agent(grok_agent()), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("first", "slow"));
    EXPECT_TRUE(started);
    (void)co_await until(*started, "availableCommands");
    co_await say_with(*started, "two", request("two", "slow", /*auto_approve=*/true));
    auto first = co_await until_done(*started);
    auto second = co_await until_done(*started);
    first.insert(first.end(), second.begin(), second.end());
    co_return first;
  }());
  EXPECT_EQ(text_of(events), "echo:firstecho:two");
  auto kinds = types(events);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 2);
  for (const auto& e : events)
    if (auto* done = std::get_if<ev::Done>(&e)) EXPECT_EQ(done->status, doc::DoneStatus::Completed);
  auto order = methods();
  std::erase_if(order, [](const std::string& m) { return m != "session/prompt" && m != "session/set_config_option" &&
                                                          m != "session/cancel"; });
  EXPECT_THAT(order, ElementsAre("session/prompt", "session/set_config_option", "session/prompt"));
  auto set = received("session/set_config_option");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(json::write(*set[0].find("params")), R"({"sessionId":"sess-1","configId":"mode","value":"yolo"})");
}

TEST_F(AcpTurnInputs, ADevinModelNamedMidRunGoesThroughItsCatalog) {
  // The model arrives in a late update during the first turn; the change
  // finds it there and sets the Devin id the catalog routes the model to.
  auto agent = fake_agent(devin_agent());
  agent.discovery_timeout = 1s;
  AcpHarness harness(agent, environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("first", "devin_late_model"));
    EXPECT_TRUE(started) << started.error().text();
    if (!started) co_return std::vector<doc::AgentEvent>{};
    (void)co_await until_done(*started);
    auto changed = request("two", "devin_late_model");
    changed.model = "swe-2-low";
    co_await say_with(*started, "two", std::move(changed));
    co_return co_await until_done(*started);
  }());
  auto set = received("session/set_config_option");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(json::write(*set[0].find("params")), R"({"sessionId":"sess-1","configId":"model","value":"swe-2-high"})");
  EXPECT_EQ(text_of(events), "echo:two");
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Completed);
}

TEST_F(AcpTurnInputs, AChangeHeldForAnAgentWorkingOnItsOwnGoesOutOnceItIsQuiet) {
  // Nothing else wakes the run once the agent goes quiet: the held change
  // must still go out.
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("first", "self_continue"));
    EXPECT_TRUE(started);
    (void)co_await until_done(*started);
    (void)co_await until(*started, "textDelta");  // the agent's own "more"
    co_await say_with(*started, "two", request("two", "self_continue", true));
    auto waiting = rt::with_timeout(rt::system_clock(), 10s, until_done(*started));
    auto next = co_await std::move(waiting);
    co_return next ? std::move(*next) : std::vector<doc::AgentEvent>{};
  }());
  ASSERT_FALSE(events.empty()) << "the held change never went out";
  EXPECT_EQ(text_of(events), "echo:two");
  EXPECT_EQ(received("session/set_config_option").size(), 1u);
  EXPECT_TRUE(received("session/cancel").empty()) << "a held change does not cancel the agent's own work";
}

TEST_F(AcpTurnInputs, AFailedChangeEndsOnlyItsTurn) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("first", "config_error"));
    EXPECT_TRUE(started);
    (void)co_await until_done(*started);
    auto unknown_model = request("two", "config_error");
    unknown_model.model = "m2";
    co_await say_with(*started, "two", std::move(unknown_model));
    auto failed = co_await until_done(*started);
    co_await say(*started, "three");
    auto next = co_await until_done(*started);
    failed.insert(failed.end(), next.begin(), next.end());
    co_return failed;
  }());
  const auto kinds = types(events);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_THAT(std::vector(kinds.begin(), kinds.begin() + 3), ElementsAre("steered", "error", "done"));
  const auto& failed = std::get<ev::Done>(events[2]);
  EXPECT_EQ(failed.status, doc::DoneStatus::Errored);
  ASSERT_TRUE(failed.error);
  EXPECT_THAT(*failed.error, HasSubstr("agent does not advertise requested model m2; available models: m1"));
  EXPECT_EQ(text_of(events), "echo:three") << "the failed change's message is dropped, the run goes on";
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Completed);
}

TEST_F(AcpTurnInputs, StopWhileAChangeWaitsForTheAgentEndsTheRun) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("first", "config_hang"));
    EXPECT_TRUE(started);
    (void)co_await until_done(*started);
    co_await say_with(*started, "two", request("two", "config_hang", true));
    for (int i = 0; i < 200 && received("session/set_config_option").empty(); ++i)
      co_await rt::sleep(rt::system_clock(), 20ms);
    started->cancel.cancel();
    co_return co_await rest(*started);
  }());
  ASSERT_EQ(received("session/set_config_option").size(), 1u);
  EXPECT_THAT(types(events), ElementsAre("done"));
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Interrupted);
  EXPECT_EQ(received("session/prompt").size(), 1u) << "the waiting message never became a prompt";
  auto pid = agent_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
}

TEST_F(AcpTurnInputs, ARefusedSteerWithThePromptUnansweredSettlesTheDeadTurn) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("first", "starved"));
    EXPECT_TRUE(started);
    (void)co_await until(*started, "textDelta");
    co_await say(*started, "two");
    auto dead = co_await until_done(*started);
    auto next = co_await until_done(*started);
    dead.insert(dead.end(), next.begin(), next.end());
    co_return dead;
  }());
  EXPECT_EQ(received("_session/steering").size(), 1u);
  auto kinds = types(events);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_THAT(std::vector(kinds.begin(), kinds.begin() + 2), ElementsAre("assistantMessageCompleted", "done"));
  EXPECT_EQ(std::get<ev::Done>(events[1]).status, doc::DoneStatus::Completed);
  EXPECT_EQ(kinds[2], "steered");
  EXPECT_EQ(text_of(events), "echo:two");
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Completed);
  EXPECT_EQ(received("session/prompt").size(), 2u);
}

TEST_F(AcpTurnInputs, ASteerAnsweredAfterItsTurnEndedReachesTheAgentOnce) {
  // The agent answers the steer only after the turn's own reply. Time stands
  // still until the run is stopped: however long the reply takes here, it is
  // still waited for.
  struct Case {
    const char* reply;
    std::vector<std::string> prompts;
  };
  for (const auto& c : {Case{"injected", {"first"}}, Case{"promptRequired", {"first", "steer"}}}) {
    SCOPED_TRACE(c.reply);
    std::filesystem::remove(log);
    rt::SimClock clock;
    AcpHarness harness(fake_agent(), environment(), clock);
    auto start_request = request("first", "steer_at_end");
    start_request.env["FAKE_ACP_STEER_REPLY"] = c.reply;
    auto [first, later] = harness::testing::run(
        [&]() -> rt::Awaitable<std::pair<std::vector<doc::AgentEvent>, std::vector<doc::AgentEvent>>> {
          auto started = co_await start(harness, start_request);
          EXPECT_TRUE(started);
          if (!started) co_return std::pair<std::vector<doc::AgentEvent>, std::vector<doc::AgentEvent>>{};
          (void)co_await until(*started, "textDelta");
          co_await say(*started, "steer");
          auto turn = co_await until_done(*started);
          std::vector<doc::AgentEvent> next;
          if (c.prompts.size() > 1) next = co_await until_done(*started);
          started->cancel.cancel();
          auto rest_of_run = co_await rest_moving(*started, clock);
          next.insert(next.end(), rest_of_run.begin(), rest_of_run.end());
          co_return std::pair{std::move(turn), std::move(next)};
        }());
    EXPECT_EQ(prompt_texts(received("session/prompt")), c.prompts);
    EXPECT_EQ(received("_session/steering").size(), 1u);
    if (c.prompts.size() == 1) {
      // Taken into the ending turn: announced there, before its end.
      EXPECT_THAT(types(first), ElementsAre("steered", "assistantMessageCompleted", "done"));
      EXPECT_EQ(text_of(later), "");
    } else {
      EXPECT_THAT(types(first), ElementsAre("assistantMessageCompleted", "done"));
      ASSERT_FALSE(later.empty());
      EXPECT_EQ(types(later).front(), "steered");
      EXPECT_EQ(text_of(later), "echo:steer");
    }
    EXPECT_EQ(std::get<ev::Done>(first.back()).status, doc::DoneStatus::Completed);
  }
}

TEST_F(AcpTurnInputs, ASteerUnansweredASecondAfterItsTurnGoesOutAsTheNextPrompt) {
  // The agent answers the steer only once the next prompt has come: too late,
  // and that reply changes nothing.
  rt::SimClock clock;
  AcpHarness harness(fake_agent(), environment(), clock);
  auto start_request = request("first", "steer_at_end");
  start_request.env["FAKE_ACP_STEER_REPLY"] = "late";
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, start_request);
    EXPECT_TRUE(started);
    if (!started) co_return std::vector<doc::AgentEvent>{};
    auto out = co_await until(*started, "textDelta");
    co_await say(*started, "steer");
    // The turn has ended and the run waits on its clock for the steer's reply.
    for (int i = 0; i < 500 && !(prompt_answered() && clock.pending_timers() > 0); ++i)
      co_await rt::sleep(rt::system_clock(), 10ms);
    EXPECT_EQ(clock.pending_timers(), 1u);
    clock.advance(999ms);
    EXPECT_EQ(clock.pending_timers(), 1u) << "the reply still has a millisecond";
    EXPECT_EQ(received("session/prompt").size(), 1u);
    clock.advance(1ms);
    auto turn = co_await until_done(*started);
    auto next = co_await until_done(*started);
    started->cancel.cancel();
    (void)co_await rest_moving(*started, clock);
    for (auto* part : {&turn, &next}) out.insert(out.end(), part->begin(), part->end());
    co_return out;
  }());
  EXPECT_EQ(prompt_texts(received("session/prompt")), (std::vector<std::string>{"first", "steer"}));
  auto kinds = types(events);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "steered"), 1) << "the late reply is not a second delivery";
  auto turn_end = std::find(kinds.begin(), kinds.end(), "textDelta");
  ASSERT_GE(kinds.end() - turn_end, 4);
  EXPECT_THAT(std::vector(turn_end, turn_end + 4), ElementsAre("textDelta", "assistantMessageCompleted", "done", "steered"));
  EXPECT_EQ(text_of(events), "workingecho:steer");
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Completed);
}

}  // namespace
}  // namespace tessarin::harness::acp::testing
