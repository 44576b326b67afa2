// Turn control and the watchdogs against the scripted stand-in server
// (fake_opencode.py): a silent provider and the stall watchdog, a server
// that dies mid-turn, a stop the server never acknowledges, a stop while
// idle that leaves the session for the next message, a run stopped more
// than once, a stop while the session is made, a refused
// prompt, and start-up faults that a new start cures.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "harness/opencode/opencode_harness.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::opencode {
namespace {

namespace ev = doc::event;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class OpenCodeTurnControl : public ::testing::Test {
protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(dir / "repo");
  }

  // The adapter's environment; the stand-in's own switches also go to the
  // session's variables, which its child inherits.
  OpenCodeHarness harness(std::map<std::string, std::string> extra) {
    extra_ = extra;
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"OPENCODE_EXECUTABLE", FAKE_OPENCODE}};
    for (auto& [k, v] : extra) vars[k] = v;
    return OpenCodeHarness(OpenCodeSettings{env::Environment::from(std::move(vars)), rt::system_clock()});
  }

  struct Run {
    EventStreamPtr stream;
    rt::Sender<SessionInput> inputs;
    rt::CancellationToken interrupt;
    std::optional<std::string> error;
    // The repeatable stop, as the session runtime raises it.
    std::shared_ptr<rt::Notify> stop = std::make_shared<rt::Notify>();
  };
  rt::Awaitable<Run> run(OpenCodeHarness& h) const {
    auto inputs = rt::channel<SessionInput>(session_input_capacity);
    Run r{nullptr, std::move(inputs.sender), rt::CancellationToken(), std::nullopt};
    EventSink sink;
    sink.commands = std::move(inputs.receiver);
    sink.cancel = r.interrupt;
    sink.stop = r.stop;
    SessionStart s;
    s.prompt = "hello";
    s.cwd = (dir / "repo").string();
    s.env = extra_;
    auto running = h.run(std::move(s), std::move(sink));
    auto stream = co_await std::move(running);
    if (stream) r.stream = std::move(*stream);
    else r.error = stream.error().text();
    co_return r;
  }
  // Every event until the stream ends or `limit` passes.
  static rt::Awaitable<std::vector<doc::AgentEvent>> events_within(EventStream& stream, std::chrono::milliseconds limit,
                                                                   bool* ended = nullptr) {
    std::vector<doc::AgentEvent> out;
    const auto& clock = rt::system_clock();
    const auto deadline = clock.now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
      if (left.count() <= 0) break;
      auto next = rt::with_timeout(clock, left, stream.next());
      auto got = co_await std::move(next);
      if (!got) break;
      if (!*got) {
        if (ended) *ended = true;
        break;
      }
      out.push_back(std::move(**got));
      if (std::holds_alternative<ev::Done>(out.back())) {
        // The session's end follows a done that ends it at once.
        auto after = rt::with_timeout(clock, std::chrono::milliseconds(500), stream.next());
        auto more = co_await std::move(after);
        if (more && !*more && ended) *ended = true;
        if (more && *more) out.push_back(std::move(**more));
        break;
      }
    }
    co_return out;
  }
  static std::string dump(const std::vector<doc::AgentEvent>& events) {
    std::string out;
    for (const auto& e : events) out += json::write(json::to_value(e)) + "\n";
    return out;
  }
  static const ev::Done* done_of(const std::vector<doc::AgentEvent>& events) {
    for (const auto& e : events)
      if (const auto* d = std::get_if<ev::Done>(&e)) return d;
    return nullptr;
  }

  harness::testing::TempDir dir;
  std::map<std::string, std::string> extra_;
};

TEST_F(OpenCodeTurnControl, AReplyCompletesOverThePasswordProtectedServer) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}});
    auto r = co_await run(h);
    EXPECT_FALSE(r.error) << *r.error;
    if (!r.stream) co_return;
    auto events = co_await events_within(*r.stream, std::chrono::seconds(20));
    std::string text;
    for (const auto& e : events)
      if (const auto* t = std::get_if<ev::TextDelta>(&e)) text += t->text;
    EXPECT_EQ(text, "fake reply") << dump(events);
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed && done->session_id == "ses_fake") << dump(events);
  }());
}

TEST_F(OpenCodeTurnControl, InputsQueuedDuringATurnGoOutTogetherAsItsSteeredContinuation) {
  const auto log = dir / "prompts";
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "slow"}, {"FAKE_OPENCODE_LOG", log.string()}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    for (const char* text : {"first", "second"}) {
      SessionInput input{text, {}, std::nullopt, std::nullopt};
      auto sending = r.inputs.send(std::move(input));
      (void)co_await std::move(sending);
    }
    auto events = co_await events_within(*r.stream, std::chrono::seconds(20));
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(json::to_value(e).find("type")->as_string());
    const auto steered = std::ranges::count(kinds, std::string("steered"));
    EXPECT_EQ(steered, 2) << dump(events);
    EXPECT_EQ(std::ranges::count(kinds, std::string("done")), 1) << "one reply: " << dump(events);
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed) << dump(events);
  }());
  const auto prompts = slurp(log);
  EXPECT_NE(prompts.find(R"("text":"hello")"), std::string::npos) << prompts;
  EXPECT_NE(prompts.find(R"("text":"first\n\nsecond")"), std::string::npos) << prompts;
}

TEST_F(OpenCodeTurnControl, TheStallWatchdogEndsATurnInWhichNothingHappens) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "silent"}, {"TESSARIN_OPENCODE_STALL_MS", "1500"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    bool ended = false;
    auto events = co_await events_within(*r.stream, std::chrono::seconds(20), &ended);
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Errored) << dump(events);
    if (done) {
      EXPECT_TRUE(done->error && done->error->starts_with("opencode made no progress for 1s after the prompt. The model provider"))
          << dump(events);
    }
    EXPECT_TRUE(ended) << "the session ends with the stall";
  }());
  // Off: a silent turn stays open.
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "silent"}, {"TESSARIN_OPENCODE_STALL_MS", "0"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    auto events = co_await events_within(*r.stream, std::chrono::seconds(3));
    EXPECT_FALSE(done_of(events)) << dump(events);
  }());
}

TEST_F(OpenCodeTurnControl, AServerThatDiesMidTurnEndsItWithItsExitAndStderr) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "exit"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    auto events = co_await events_within(*r.stream, std::chrono::seconds(20));
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Errored) << dump(events);
    if (done) {
      EXPECT_EQ(done->error, "opencode serve exited unexpectedly (exit code 3): provider crashed") << dump(events);
    }
  }());
}

TEST_F(OpenCodeTurnControl, AStopTheServerNeverAcknowledgesEndsTheSession) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "stuck"}, {"TESSARIN_OPENCODE_STALL_MS", "0"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    (void)co_await events_within(*r.stream, std::chrono::seconds(2));
    r.interrupt.cancel();
    const auto& clock = rt::system_clock();
    const auto stopped_at = clock.now();
    bool ended = false;
    auto events = co_await events_within(*r.stream, std::chrono::seconds(15), &ended);
    EXPECT_TRUE(ended) << dump(events);
    EXPECT_FALSE(done_of(events)) << "an unacknowledged stop has no done: " << dump(events);
    EXPECT_LT(clock.now() - stopped_at, std::chrono::seconds(10));
  }());
}

TEST_F(OpenCodeTurnControl, AStopWhileIdleIsOnlyAcknowledgedAndTheSessionGoesOn) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    auto first = co_await events_within(*r.stream, std::chrono::seconds(20));
    const auto* done = done_of(first);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed) << dump(first);
    r.interrupt.cancel();
    bool ended = false;
    auto stopped = co_await events_within(*r.stream, std::chrono::seconds(5), &ended);
    EXPECT_FALSE(ended) << "an idle stop keeps the session: " << dump(stopped);
    const auto* acknowledged = done_of(stopped);
    EXPECT_TRUE(acknowledged && acknowledged->status == doc::DoneStatus::Interrupted &&
                acknowledged->session_id == "ses_fake")
        << dump(stopped);
    SessionInput again{"again", {}, std::nullopt, std::nullopt};
    auto sending = r.inputs.send(std::move(again));
    EXPECT_TRUE(co_await std::move(sending));
    auto next = co_await events_within(*r.stream, std::chrono::seconds(20), &ended);
    std::string text;
    for (const auto& e : next)
      if (const auto* t = std::get_if<ev::TextDelta>(&e)) text += t->text;
    EXPECT_EQ(text, "fake reply") << dump(next);
    const auto* second = done_of(next);
    EXPECT_TRUE(second && second->status == doc::DoneStatus::Completed) << dump(next);
  }());
}

// The sink's `stop` reaches the session at every stop of a run: each stopped
// turn ends interrupted once the server is idle, and the next message still
// gets its turn and its reply.
TEST_F(OpenCodeTurnControl, EveryStopOfARunEndsItsTurnAndTheSessionGoesOn) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "slow"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    for (int stop = 1; stop <= 2; ++stop) {
      SCOPED_TRACE(stop);
      if (stop > 1) {
        SessionInput next{"once more", {}, std::nullopt, std::nullopt};
        auto sending = r.inputs.send(std::move(next));
        EXPECT_TRUE(co_await std::move(sending));
      }
      // Stopped while the server is busy with the prompt.
      auto before = co_await events_within(*r.stream, std::chrono::milliseconds(700));
      EXPECT_FALSE(done_of(before)) << dump(before);
      r.stop->notify_one();
      bool ended = false;
      auto stopped = co_await events_within(*r.stream, std::chrono::seconds(10), &ended);
      EXPECT_FALSE(ended) << "a stopped turn keeps the session: " << dump(stopped);
      const auto* done = done_of(stopped);
      EXPECT_TRUE(done && done->status == doc::DoneStatus::Interrupted) << dump(stopped);
      for (const auto& e : stopped) EXPECT_FALSE(std::holds_alternative<ev::TextDelta>(e)) << dump(stopped);
    }
    SessionInput last{"and now finish", {}, std::nullopt, std::nullopt};
    auto sending = r.inputs.send(std::move(last));
    EXPECT_TRUE(co_await std::move(sending));
    auto finished = co_await events_within(*r.stream, std::chrono::seconds(20));
    std::string text;
    for (const auto& e : finished)
      if (const auto* t = std::get_if<ev::TextDelta>(&e)) text += t->text;
    EXPECT_EQ(text, "fake reply") << dump(finished);
    const auto* done = done_of(finished);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed) << dump(finished);
  }());
}

// A Stop asked while the server makes the session: the first prompt is never
// posted, the turn ends interrupted, and the next message is the session's
// first prompt.
TEST_F(OpenCodeTurnControl, AStopWhileTheSessionIsMadePostsNoPrompt) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    const auto hold = dir / "hold";
    const auto log = dir / "prompts.log";
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"},
                      {"FAKE_OPENCODE_HOLD_SESSION", hold.string()},
                      {"FAKE_OPENCODE_LOG", log.string()}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    auto asked = hold;
    asked += ".asked";
    while (!std::filesystem::exists(asked)) co_await rt::sleep(rt::system_clock(), std::chrono::milliseconds(10));
    r.stop->notify_one();
    std::ofstream(hold).close();
    bool ended = false;
    auto stopped = co_await events_within(*r.stream, std::chrono::seconds(30), &ended);
    EXPECT_FALSE(ended) << "a stop before the prompt keeps the session: " << dump(stopped);
    const auto* done = done_of(stopped);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Interrupted && done->session_id == "ses_fake")
        << dump(stopped);
    SessionInput again{"again", {}, std::nullopt, std::nullopt};
    auto sending = r.inputs.send(std::move(again));
    EXPECT_TRUE(co_await std::move(sending));
    auto next = co_await events_within(*r.stream, std::chrono::seconds(20));
    std::string text;
    for (const auto& e : next)
      if (const auto* t = std::get_if<ev::TextDelta>(&e)) text += t->text;
    EXPECT_EQ(text, "fake reply") << dump(next);
    const auto prompts = slurp(log);
    EXPECT_EQ(prompts.find("hello"), std::string::npos) << prompts;
    EXPECT_NE(prompts.find("again"), std::string::npos) << prompts;
  }());
}

TEST_F(OpenCodeTurnControl, ARefusedPromptEndsTheTurnWithTheServersAnswer) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "refuse"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    auto events = co_await events_within(*r.stream, std::chrono::seconds(30));
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Errored) << dump(events);
    if (done) {
      EXPECT_TRUE(done->error && done->error->starts_with("opencode POST /session/ses_fake/prompt_async: 500 Internal Server Error"))
          << dump(events);
    }
  }());
}

TEST_F(OpenCodeTurnControl, StartUpFaultsAreRetriedAFewTimes) {
  const auto counter = dir / "starts";
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_START_FAULTS", "2"}, {"FAKE_OPENCODE_COUNTER", counter.string()}});
    auto r = co_await run(h);
    EXPECT_FALSE(r.error) << r.error.value_or("");
  }());
  EXPECT_EQ(slurp(counter), "3");
  std::filesystem::remove(counter);
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_START_FAULTS", "9"}, {"FAKE_OPENCODE_COUNTER", counter.string()}});
    auto r = co_await run(h);
    EXPECT_TRUE(r.error && r.error->find("database is locked") != std::string::npos) << r.error.value_or("");
  }());
  EXPECT_EQ(slurp(counter), "5");
}

}  // namespace
}  // namespace tessarin::harness::opencode
