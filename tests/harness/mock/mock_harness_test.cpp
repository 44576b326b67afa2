// The mock agent: its event sequences under every environment switch, the
// /error and /fanout commands and the question script.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "base/json/codec.hpp"

namespace tessarin::harness {
namespace {

namespace ev = doc::event;
using testing::JumpingClock;
using testing::ScopedEnv;

// MockEnv walks this list, so a switch missing from it would keep its value from the surrounding
// process and could change the event counts below.
constexpr const char* all_vars[] = {
    "TESSARIN_MOCK_DELAY_MS", "TESSARIN_MOCK_QUESTION", "TESSARIN_MOCK_REPEAT",   "TESSARIN_MOCK_ERROR",
    "TESSARIN_MOCK_TABLE",    "TESSARIN_MOCK_CODE",     "TESSARIN_MOCK_MEND",     "TESSARIN_MOCK_THINKING",
    "TESSARIN_MOCK_SUBAGENT", "TESSARIN_MOCK_TODO",     "TESSARIN_MOCK_CHARS",    "TESSARIN_MOCK_SUBAGENT_DELAY_MS",
    "TESSARIN_MOCK_ECHO"};

// Clears every switch for the test, then sets the given ones.
class MockEnv {
public:
  // Loops over the full list, not over the given pairs, so a variable gets one guard whether or
  // not the test names it. A name that is not in the list is silently ignored, and if a name is
  // given twice the later value wins.
  MockEnv(std::initializer_list<std::pair<const char*, const char*>> set = {}) {
    for (const char* name : all_vars) {
      const char* value = nullptr;
      for (auto& [n, v] : set)
        if (std::string_view(n) == name) value = v;
      // nullopt stands for a variable that is not set, which differs from one set to an empty
      // text; some cases below test the empty text on purpose.
      scopes_.push_back(std::make_unique<ScopedEnv>(name, value ? std::optional<std::string>(value) : std::nullopt));
    }
  }

private:
  // The guards live as long as the MockEnv, so it must be a named local that outlasts the runs it
  // is meant for.
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

struct Timed {
  AgentEvent event;
  // Time on the test's clock since the event before, or since the stream was handed over for the
  // first event.
  rt::Duration waited;
};

// Reads the stream to its end and notes the wait before each event. The clock must be the same
// object the mock was built with, otherwise the waits measured here have nothing to do with the
// mock's pauses.
std::vector<Timed> run_timed(MockHarness& mock, const JumpingClock& clock, std::string prompt,
                             EventSink sink = {}) {
  return testing::run([&]() -> rt::Awaitable<std::vector<Timed>> {
    SessionStart start;
    start.prompt = std::move(prompt);
    auto stream = co_await mock.run(std::move(start), std::move(sink));
    EXPECT_TRUE(stream.has_value());
    std::vector<Timed> out;
    // Taken after run has returned the stream, so time spent on opening it is not charged to the
    // first event.
    auto last = clock.now();
    // An empty optional ends the stream. The events before it, Done included, are kept.
    while (auto event = co_await (*stream)->next()) {
      out.push_back({std::move(*event), clock.now() - last});
      last = clock.now();
    }
    co_return out;
  }());
}

// Builds a new clock and harness per call and passes on the process environment, so the caller's
// MockEnv must exist before this is called.
std::vector<AgentEvent> run_mock(std::string prompt, EventSink sink = {}) {
  JumpingClock clock;
  MockHarness mock(mock::base_script(), testing::process_env(), clock);
  std::vector<AgentEvent> out;
  for (auto& t : run_timed(mock, clock, std::move(prompt), std::move(sink))) out.push_back(std::move(t.event));
  return out;
}

// Looks at the outer event alone: a tool call wrapped in a Subagent event counts as a Subagent,
// not as a ToolCall.
template <class T>
std::size_t count_of(const std::vector<AgentEvent>& events) {
  return std::count_if(events.begin(), events.end(), [](const AgentEvent& e) { return std::holds_alternative<T>(e); });
}

TEST(MockHarness, SwitchesComeFromTheGivenEnvironment) {
  // The process asks for three repeats while the harnesses below are given none or two. A mock
  // that read the process directly would give both the same size.
  MockEnv process({{"TESSARIN_MOCK_REPEAT", "3"}});
  const auto script = mock::base_script();
  // The index of the first Done, which is also the number of events one more repeat adds. With the
  // eight-event script that is 7, so two repeats give 8 + 7 = 15.
  const auto before_done = std::find_if(script.begin(), script.end(),
                                        [](const AgentEvent& e) { return std::holds_alternative<ev::Done>(e); }) -
                           script.begin();
  // With Done in first place a repeat would add nothing, and the comparison below would hold
  // without proving anything.
  ASSERT_GT(before_done, 0);
  MockHarness plain(script, env::Environment::from({}), rt::system_clock());
  MockHarness twice(script, env::Environment::from({{"TESSARIN_MOCK_REPEAT", "2"}}), rt::system_clock());
  EXPECT_EQ(twice.reply_events().size(), plain.reply_events().size() + static_cast<std::size_t>(before_done));
}

TEST(MockHarness, PlainPromptGivesTheEightBaseEventsAtOnce) {
  MockEnv env;
  JumpingClock clock;
  MockHarness mock(mock::base_script(), testing::process_env(), clock);
  auto events = run_timed(mock, clock, "hello");
  auto base = mock::base_script();
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(events[i].event, base[i]) << i;
    // Without a delay switch the mock must not wait on the clock at all, not even before the first
    // event.
    EXPECT_EQ(events[i].waited, rt::Duration::zero());
  }
  const auto& last = std::get<ev::Done>(events.back().event);
  EXPECT_EQ(last.status, doc::DoneStatus::Completed);
  EXPECT_FALSE(last.result || last.error || last.session_id);
}

// Each switch adds its block between the repeated prefix and the final Done,
// in the fixed order of the reply.
TEST(MockHarness, EnvironmentSwitchTable) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    // The size of the whole reply, with its single Done.
    std::size_t events;
    std::string probe;  // a text the reply must hold ("" for none)
  };
  // Repeating n times gives 7n + 1 events, as Done is not repeated: 3 gives 22 and +2 gives 15. A
  // count of 0 or one that is no number acts like 1 and gives 8. For the error switch, 0 and the
  // empty text mean off, but any such word as false turns it on and adds one event.
  const std::vector<Case> cases{
      {{}, 8, ""},
      {{{"TESSARIN_MOCK_REPEAT", "3"}}, 22, ""},
      {{{"TESSARIN_MOCK_REPEAT", "0"}}, 8, ""},
      {{{"TESSARIN_MOCK_REPEAT", "abc"}}, 8, ""},
      {{{"TESSARIN_MOCK_REPEAT", "+2"}}, 15, ""},
      {{{"TESSARIN_MOCK_THINKING", "1"}}, 11, "**Planning message rollback helper extraction**"},
      {{{"TESSARIN_MOCK_CODE", "yes"}}, 11, "\n### Code check\n\n"},
      {{{"TESSARIN_MOCK_SUBAGENT", "1"}}, 39, "\n### Subagent check\n\n"},
      {{{"TESSARIN_MOCK_TODO", "1"}}, 36, "Update 9 written.\n\n"},
      {{{"TESSARIN_MOCK_TABLE", "1"}}, 9, "| Column A | Column B | Column C |"},
      {{{"TESSARIN_MOCK_MEND", "1"}}, 9, "closing markers never reflow the paragraph."},
      {{{"TESSARIN_MOCK_ERROR", "0"}}, 8, ""},
      {{{"TESSARIN_MOCK_ERROR", ""}}, 8, ""},
      {{{"TESSARIN_MOCK_ERROR", "false"}}, 9, "Claude usage limit reached — try again after the limit resets."},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto& [n, v] : c.env) label += std::string(n) + "=" + v + " ";
    // Clears the switches first, then the row's own guards go on top. An initializer list can't be
    // made from a vector at run time, hence the separate guards. Locals are destroyed in reverse
    // order, so the row's values are undone before the clearing is.
    MockEnv env({});
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (auto& [n, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(n, v));
    auto events = run_mock("hello");
    EXPECT_EQ(events.size(), c.events) << label;
    EXPECT_TRUE(std::holds_alternative<ev::Done>(events.back())) << label;
    EXPECT_EQ(count_of<ev::Done>(events), 1u) << label;
    if (!c.probe.empty()) {
      // The texts are joined before the search, so a probe is found even where the reply splits it
      // over several deltas.
      std::string all;
      for (auto& e : events) {
        if (const auto* t = std::get_if<ev::TextDelta>(&e)) all += t->text;
        if (const auto* r = std::get_if<ev::ReasoningDelta>(&e)) all += r->text;
        if (const auto* m = std::get_if<ev::Error>(&e)) all += m->message;
      }
      EXPECT_NE(all.find(c.probe), std::string::npos) << label;
    }
  }
}

TEST(MockHarness, BlocksComeInTheirFixedOrder) {
  MockEnv env({{"TESSARIN_MOCK_THINKING", "1"}, {"TESSARIN_MOCK_CODE", "1"}, {"TESSARIN_MOCK_SUBAGENT", "1"},
               {"TESSARIN_MOCK_TODO", "1"}, {"TESSARIN_MOCK_TABLE", "1"}, {"TESSARIN_MOCK_MEND", "1"},
               {"TESSARIN_MOCK_ERROR", "1"}});
  auto events = run_mock("hello");
  // 7 prefix + 3 thinking + 2 code tool + 31 subagent + 28 todo + code, table, mend texts + error + Done.
  ASSERT_EQ(events.size(), 7u + 3 + 2 + 31 + 28 + 3 + 1 + 1);
  EXPECT_TRUE(std::holds_alternative<ev::ReasoningDelta>(events[7]));
  EXPECT_EQ(std::get<ev::ToolCall>(events[10]).id, "mock-code-tool");
  EXPECT_EQ(std::get<ev::TextDelta>(events[12]).text.rfind("\n### Subagent check", 0), 0u);
  EXPECT_EQ(std::get<ev::TextDelta>(events[43]).text.rfind("\n### Todo check", 0), 0u);
  EXPECT_EQ(std::get<ev::TextDelta>(events[71]).text.rfind("\n### Code check\n\n", 0), 0u);
  EXPECT_EQ(std::get<ev::TextDelta>(events[72]).text.rfind("\n### Table check\n\n", 0), 0u);
  EXPECT_EQ(std::get<ev::TextDelta>(events[73]).text.rfind("\n### Streaming mend check\n\n", 0), 0u);
  EXPECT_EQ(std::get<ev::Error>(events[74]).message, "Claude usage limit reached — try again after the limit resets.");
  EXPECT_TRUE(std::holds_alternative<ev::Done>(events[75]));
}

// Of the 31 events 26 are wrapped in Subagent, which leaves five at the top level, among them the
// launching call at 1 and its result at 9.
TEST(MockHarness, SubagentBlockNestsItsEventsUnderTheTwoScouts) {
  auto block = mock::subagent_block();
  ASSERT_EQ(block.size(), 31u);
  EXPECT_EQ(count_of<ev::Subagent>(block), 26u);
  auto launch = std::get<ev::ToolCall>(block[1]);
  // The launch travels as an Unknown tool whose name carries the task, and its prompt sits in the
  // raw input.
  const auto& unknown = std::get<doc::tool::Unknown>(launch.call);
  EXPECT_EQ(unknown.name, "Agent: Audit the fold path");
  EXPECT_EQ(unknown.input->find("prompt")->as_string().size(), 100u);
  // Unwraps the event the scout itself sent, so that its own tool call can be checked like one at
  // the top level.
  auto inner = doc::subagent_inner(std::get<ev::Subagent>(block[6]));
  ASSERT_TRUE(inner);
  const auto& grep = std::get<ev::ToolCall>(*inner);
  EXPECT_EQ(grep.id, "sub1-grep");
  EXPECT_EQ(std::get<doc::tool::Exec>(grep.call).command.size(), 37u);
  // The launching call completes while its subagent still speaks.
  EXPECT_EQ(std::get<ev::ToolResult>(block[9]).id, "mock-sub-1");
}

// One opening event and nine passes of three make 28, so the call of pass r is at 1 + 3r. In pass
// 2, items 0 and 1 are done and item 2 is in progress. Eight items need nine passes: in the last,
// at index 25, all are done and none is in progress.
TEST(MockHarness, TodoPassesAdvanceOneItemAtATime) {
  auto block = mock::todo_block();
  ASSERT_EQ(block.size(), 28u);
  for (std::size_t r = 0; r < 9; ++r) {
    const auto& todo = std::get<doc::tool::Todo>(std::get<ev::ToolCall>(block[1 + 3 * r]).call);
    ASSERT_EQ(todo.items.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(todo.items[i].done, i < r) << r << " " << i;
      EXPECT_EQ(todo.items[i].status.get() == doc::TodoStatus::InProgress, i == r) << r << " " << i;
    }
  }
}

// A split by bytes would cut a multi-byte character into pieces that are not valid UTF-8 by
// themselves.
TEST(MockHarness, CharsSplitsTextByCharacterNotByte) {
  MockEnv env({{"TESSARIN_MOCK_CHARS", "1"}});
  auto events = run_mock("hello");
  auto base = mock::base_script();
  const auto& first = std::get<ev::TextDelta>(base[0]).text;
  // Comparing byte by byte works here because the first text must consist of single-byte
  // characters; a longer character in it would fail this line.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(std::get<ev::TextDelta>(events[i]).text, std::string(1, first[i]));
  // The dash of the second text is three bytes and one event.
  bool dash = std::any_of(events.begin(), events.end(), [](const AgentEvent& e) {
    const auto* t = std::get_if<ev::TextDelta>(&e);
    return t && t->text == "—";
  });
  EXPECT_TRUE(dash);

  // Set on top of the guard above, which is still alive. A size of 0 means no splitting, so the
  // texts stay whole.
  MockEnv none({{"TESSARIN_MOCK_CHARS", "0"}});
  EXPECT_EQ(run_mock("hello").size(), 8u);
}

TEST(MockHarness, ChunkSizeLeavesTheRemainderLast) {
  // The seven letters in chunks of 3 become abc, def and g. The empty reasoning delta leaves no
  // event behind, and the user message is not a delta, so it passes uncut: 3 + 0 + 1 = 4.
  auto out = split_deltas({ev::TextDelta{"abcdefg"}, ev::ReasoningDelta{""}, ev::UserMessage{"abcdefg"}}, 3);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<ev::TextDelta>(out[2]).text, "g");
  EXPECT_EQ(std::get<ev::UserMessage>(out[3]).text, "abcdefg");
}

TEST(MockHarness, SubagentDelayPausesOnlySubagentEvents) {
  MockEnv env({{"TESSARIN_MOCK_SUBAGENT", "1"}, {"TESSARIN_MOCK_SUBAGENT_DELAY_MS", "500"}});
  JumpingClock clock;
  MockHarness mock(mock::base_script(), testing::process_env(), clock);
  auto events = run_timed(mock, clock, "hello");
  std::size_t paused = 0;
  for (const auto& t : events) {
    bool sub = std::holds_alternative<ev::Subagent>(t.event);
    EXPECT_EQ(t.waited, sub ? rt::Duration(std::chrono::milliseconds(500)) : rt::Duration::zero());
    paused += sub;
  }
  // Makes sure the loop really met the scouts' events, as a reply without any would pass the
  // checks above. Together the pauses are 26 times 500 ms, or 13 seconds on the test's clock.
  EXPECT_EQ(paused, 26u);
}

TEST(MockHarness, DelayPausesBeforeEveryEvent) {
  MockEnv env({{"TESSARIN_MOCK_DELAY_MS", "75"}});
  JumpingClock clock;
  MockHarness mock(mock::base_script(), testing::process_env(), clock);
  auto events = run_timed(mock, clock, "hello");
  ASSERT_EQ(events.size(), 8u);
  // The first event and the final Done are delayed too, so the reply takes 8 times 75 ms, or 600
  // ms on the test's clock.
  for (const auto& t : events) EXPECT_EQ(t.waited, rt::Duration(std::chrono::milliseconds(75)));
}

// An echoing reply opens with the prompt quoted, then goes on as any other;
// the other switches still apply, and without it nothing is quoted.
TEST(MockHarness, EchoQuotesThePromptFirst) {
  {
    MockEnv env({{"TESSARIN_MOCK_ECHO", "1"}, {"TESSARIN_MOCK_DELAY_MS", "5"}});
    auto events = run_mock("  soak message 7 ");
    ASSERT_EQ(events.size(), 9u);
    // The quoted prompt is trimmed at both ends but keeps its inner spaces.
    EXPECT_EQ(std::get<ev::TextDelta>(events[0]).text, "> soak message 7\n\n");
    const auto base = mock::base_script();
    // The size check above also guards this call, which reads as many events after the quote as
    // the base script has.
    EXPECT_TRUE(std::equal(base.begin(), base.end(), events.begin() + 1));
  }
  for (const char* off : {"0", ""}) {
    MockEnv env({{"TESSARIN_MOCK_ECHO", off}});
    EXPECT_EQ(run_mock("soak message 7"), mock::base_script()) << "TESSARIN_MOCK_ECHO=" << off;
  }
}

// The command replaces the base script: the trimmed rest of the prompt becomes the error, and Done
// reports Errored.
TEST(MockHarness, ErrorCommand) {
  MockEnv env;
  auto events = run_mock("/error  boom ");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::Error>(events[0]).message, "boom");
  EXPECT_EQ(std::get<ev::Done>(events[1]).status, doc::DoneStatus::Errored);
  // With no message after it the command does not count, and the prompt gets the plain eight-event
  // reply.
  EXPECT_EQ(run_mock("/error").size(), 8u);
  EXPECT_EQ(run_mock("/error   ").size(), 8u);
}

TEST(MockHarness, FanoutCounts) {
  struct Case {
    const char* prompt;
    // nullopt means the prompt is not this command, which differs from the command with its
    // default count.
    std::optional<std::uint64_t> scouts;
  };
  // Counts are held within 1 and 200, so 0 becomes 1 and 999 becomes 200. A count that is missing,
  // unreadable or too large for 64 bits gives the default of 40, not the upper limit. The command
  // must end at white space, so /fanoutx is no match, while a tab separates as well as a space.
  for (const auto& c : std::vector<Case>{{"/fanout", 40},
                                         {"/fanout 0", 1},
                                         {"/fanout 999", 200},
                                         {"/fanout +8", 8},
                                         {"/fanout x", 40},
                                         {"/fanout 99999999999999999999999", 40},
                                         {"/fanoutx", std::nullopt},
                                         {"/fanout\t3", 3},
                                         {"/fan", std::nullopt}}) {
    EXPECT_EQ(fanout_count(c.prompt), c.scouts) << c.prompt;
  }
}

// With 8 scouts the reply has 1 + 24 + 24 + 2 = 51 events.
TEST(MockHarness, FanoutOfEightScoutsFailsOnlyTheSeventh) {
  MockEnv env;
  auto events = run_mock("  /fanout 8 ");
  // Opening + 3 per scout, 3 per finished scout, closing text and Done.
  ASSERT_EQ(events.size(), 1u + 24 + 24 + 2);
  EXPECT_EQ(std::get<ev::TextDelta>(events[0]).text, "\n### Fan-out\n\nSending 8 scouts across the workspace.\n\n");
  EXPECT_EQ(std::get<doc::tool::Unknown>(std::get<ev::ToolCall>(events[1]).call).name, "Agent: Audit the fold path");
  // A scout's launch takes three events after the opening, so the seventh starts at 1 + 18 = 19.
  EXPECT_EQ(std::get<doc::tool::Unknown>(std::get<ev::ToolCall>(events[1 + 3 * 6]).call).name,
            "Agent: Map the commit cadence");
  std::vector<std::string> failed;
  for (const auto& e : events)
    if (const auto* r = std::get_if<ev::ToolResult>(&e); r && r->is_error) failed.push_back(r->id);
  // Ids count from zero, so number 6 is the seventh scout.
  EXPECT_EQ(failed, std::vector<std::string>{"mock-fanout-6"});
  // One failed scout does not fail the turn: the closing text still counts all eight and Done
  // reports Completed.
  EXPECT_EQ(std::get<ev::TextDelta>(events[events.size() - 2]).text, "All 8 scouts reported back.");
  EXPECT_EQ(std::get<ev::Done>(events.back()).status, doc::DoneStatus::Completed);
}

// Stands in for the user: it records the questions and either replies at once, before the mock
// starts to wait, or never replies.
class ScriptedRequester final : public UserInputRequester {
public:
  explicit ScriptedRequester(std::optional<std::vector<doc::UserInputAnswer>> answer) : answer_(std::move(answer)) {}
  AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    asked = std::move(questions);
    auto [tx, rx] = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    // Without an answer the sender is destroyed unused when this function returns, so the waiting
    // side learns that no reply will come.
    if (answer_) tx.send(*answer_);
    // A name from a structured binding is not moved implicitly on return, so the move must be
    // written out.
    return std::move(rx);
  }
  // Public so that a test can read it after the run; a further request would overwrite it.
  std::vector<doc::UserInputQuestion> asked;

private:
  std::optional<std::vector<doc::UserInputAnswer>> answer_;
};

// The question switch wins over the prompt: /error would give two events ending in Errored, yet
// here the three events of the question script come and Done reports Completed.
TEST(MockHarness, QuestionScriptRunsEvenForAnErrorPrompt) {
  MockEnv env({{"TESSARIN_MOCK_QUESTION", "1"}});
  // The test keeps its own shared pointer, because the sink is moved into the run and the recorded
  // questions are read afterwards. The answer covers one of the two questions, and the reply names
  // just the labels chosen there.
  auto requester = std::make_shared<ScriptedRequester>(
      std::vector<doc::UserInputAnswer>{{"q-gates", {"Unit tests", "Golden screenshots"}}});
  EventSink sink;
  sink.input = requester;
  auto events = run_mock("/error boom", std::move(sink));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ev::TextDelta>(events[0]).text, mock::question_opening);
  EXPECT_EQ(std::get<ev::TextDelta>(events[1]).text,
            "Locked in: **Unit tests**, **Golden screenshots**. Proceeding with the plan.");
  EXPECT_EQ(std::get<ev::Done>(events[2]).status, doc::DoneStatus::Completed);
  ASSERT_EQ(requester->asked.size(), 2u);
  EXPECT_EQ(requester->asked[0].id, "q-sync");
  EXPECT_FALSE(requester->asked[0].multi_select);
  EXPECT_TRUE(requester->asked[1].multi_select);
}

TEST(MockHarness, QuestionWithoutAnswerLocksInTheDefaults) {
  MockEnv env({{"TESSARIN_MOCK_QUESTION", "on"}});
  EventSink sink;
  sink.input = std::make_shared<ScriptedRequester>(std::nullopt);
  auto events = run_mock("hello", std::move(sink));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ev::TextDelta>(events[1]).text, "Locked in: **your defaults**. Proceeding with the plan.");
}

// Reads a single event of a very long reply and lets the stream go while the task still has events
// to deliver. A task that kept waiting for its reader could keep the run from ending, so coming
// back at all is part of what is tested.
TEST(MockHarness, DroppingTheStreamEndsTheFanoutTask) {
  MockEnv env;
  JumpingClock clock;
  MockHarness mock(mock::base_script(), testing::process_env(), clock);
  auto first = testing::run([&]() -> rt::Awaitable<std::optional<AgentEvent>> {
    SessionStart start;
    start.prompt = "/fanout 200";
    EventSink sink;  // a named value: GCC 12 frees temporaries of a co_await too early
    auto stream = co_await mock.run(std::move(start), std::move(sink));
    co_return co_await (*stream)->next();
  }());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<ev::TextDelta>(*first));
}

TEST(MockHarness, ConstantAnswersAndModels) {
  MockEnv env;
  MockHarness mock(mock::base_script(), testing::process_env(), rt::system_clock());
  EXPECT_EQ(mock.kind(), HarnessKind::Mock);
  EXPECT_EQ(mock.display_name(), "Mock");
  EXPECT_EQ(mock.reasoning_levels(), std::vector<ReasoningLevel>{ReasoningLevel::Medium});
  EXPECT_FALSE(mock.ends_turns_itself() || mock.quiet_close_self_turns_only() || mock.parkable_after_turn());
  // Even two default configurations do not count as the same.
  EXPECT_FALSE(mock.same_session_config({}, {}));
  auto catalog = testing::run(mock.refresh_model_catalog(true));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->source, "live");
  ASSERT_EQ(catalog->models.size(), 2u);
  EXPECT_EQ(catalog->models[1].id, "mock-fable-5");
  // Compares the written text, so the order of the members and the empty options list are fixed as
  // well.
  EXPECT_EQ(json::write(catalog->models[0]), R"({"id":"mock-1","label":"Mock 1","reasoningLevels":["medium"],"options":[]})");
  auto idle = testing::run(mock.run_idle({}, {}));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().text(), "harness protocol error: idle runtime unsupported");
}

}  // namespace
}  // namespace tessarin::harness
