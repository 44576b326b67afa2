// Pi's extension dialogs: the question each method puts, the reply each
// answer gives, the time limits, and exactly one reply per request when
// the answer, the limit and a cancel-all race.
#include <gtest/gtest.h>

#include "harness/pi/dialogs.hpp"
#include "harness/pi/pi_test_support.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::CapturedWriter;
using testing::parse;
using testing::RecordingSink;

// Runs the dialogs on the simulated executor and clock, so nothing happens between steps unless a
// test lets it. `sink` must be declared before `dialogs`, which is built from it.
class PiDialogsTest : public test::SimulatedRuntime {
protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  CapturedWriter out;
  PiDialogs dialogs{ex, clock, sink};

  // Hands over one request and then runs all work that is ready, so a test can look at the sink
  // and the output straight away.
  void request(std::string_view frame) {
    dialogs.handle_ui_request(out.writer, parse(frame));
    runtime.run_ready();
  }
};

TEST_F(PiDialogsTest, EachMethodAnswerGivesItsReply) {
  struct Case {
    std::string frame;
    std::optional<std::vector<std::string>> labels;  // none: the sink drops its sender
    std::string reply;
  };
  // A label counts only if it was offered: `Maybe` is no choice of a confirm even when the request
  // lists it, and `z` is none of the select's strings, so both cancel. For free text an empty
  // string is a real value, while an empty list of labels cancels. Of two labels the first is
  // used. The id comes back with its own JSON type, 7 as a number and a missing one as null.
  const std::vector<Case> cases = {
      {R"({"id":"a","method":"confirm","title":"Run?"})", {{"No"}},
       R"({"type":"extension_ui_response","id":"a","confirmed":false})"},
      {R"({"id":"a","method":"confirm","title":"Run?"})", {{"Yes"}},
       R"({"type":"extension_ui_response","id":"a","confirmed":true})"},
      {R"({"id":"a","method":"confirm","options":["Yes","Maybe"]})", {{"Maybe"}},
       R"({"type":"extension_ui_response","id":"a","cancelled":true})"},
      {R"({"id":"s","method":"select","options":["x",3,"y"]})", {{"x"}},
       R"({"type":"extension_ui_response","id":"s","value":"x"})"},
      {R"({"id":"s","method":"select","options":["x",3,"y"]})", {{"z"}},
       R"({"type":"extension_ui_response","id":"s","cancelled":true})"},
      {R"({"id":7,"method":"input"})", {{""}}, R"({"type":"extension_ui_response","id":7,"value":""})"},
      {R"({"method":"editor","prefill":"draft"})", {{"a", "b"}},
       R"({"type":"extension_ui_response","id":null,"value":"a"})"},
      {R"({"id":"i","method":"input"})", {{}}, R"({"type":"extension_ui_response","id":"i","cancelled":true})"},
      {R"({"id":"i","method":"input"})", std::nullopt, R"({"type":"extension_ui_response","id":"i","cancelled":true})"},
  };
  // All rows share one sink and one `dialogs`, so question `i` belongs to row `i`, and each row
  // must leave no dialog open for the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    request(c.frame);
    ASSERT_EQ(sink->asked.size(), i + 1) << c.frame;
    EXPECT_TRUE(out.take().empty()) << "no reply before the answer: " << c.frame;
    if (c.labels) sink->answer(i, *c.labels);
    else sink->asked[i].reply = {};
    runtime.run_ready();
    EXPECT_EQ(out.take(), std::vector<std::string>{c.reply}) << c.frame;
    EXPECT_EQ(dialogs.open_count(), 0U);
  }
}

// The question joins title and message with a newline. An empty message adds none, giving `T`,
// while a missing title still leaves the newline, giving `\nM`.
TEST_F(PiDialogsTest, QuestionsCarryTheRequestsTextsAndOptions) {
  request(R"({"id":"1","method":"confirm","title":"T","message":"M","options":["never shown"]})");
  request(R"({"id":"2","method":"editor","title":"T","message":"","prefill":"p"})");
  request(R"({"id":"3","method":"select","message":"M","options":["a",{"b":1},"c"],"prefill":5})");
  ASSERT_EQ(sink->asked.size(), 3U);
  const auto& confirm = sink->asked[0].question;
  EXPECT_EQ(confirm.header, "Pi");
  EXPECT_EQ(confirm.question, "T\nM");
  // A confirm offers its own two labels and ignores the request's options.
  EXPECT_EQ(confirm.options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_FALSE(confirm.multiline);
  EXPECT_EQ(confirm.id.size(), 36U);
  const auto& editor = sink->asked[1].question;
  EXPECT_EQ(editor.question, "T");
  EXPECT_TRUE(editor.multiline);
  EXPECT_EQ(editor.prefill, "p");
  const auto& select = sink->asked[2].question;
  EXPECT_EQ(select.question, "\nM");
  // Options that are not strings are dropped and the rest keep their order; a prefill that is not
  // a string counts as none.
  EXPECT_EQ(select.options, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(select.prefill, std::nullopt);
  // Questions get ids of their own, apart from the request's id, and an answer is matched by them.
  EXPECT_NE(confirm.id, editor.id);
}

TEST_F(PiDialogsTest, NonDialogMethodsAndAnswersForOtherQuestionsAreNotReplies) {
  // Unknown, missing, empty or wrongly cased methods get neither a question nor a reply, not even
  // a cancelled one.
  for (auto frame : {R"({"id":"n","method":"notify","message":"hi"})", R"({"id":"n"})",
                     R"({"id":"n","method":"Select"})", R"({"id":"n","method":""})"})
    request(frame);
  EXPECT_TRUE(sink->asked.empty());
  EXPECT_TRUE(out.take().empty());
  request(R"({"id":"q","method":"input"})");
  sink->answer(0, {"text"}, "some-other-question");
  runtime.run_ready();
  // An answer carrying another question's id still closes the request, but as cancelled: its text
  // is not passed on.
  EXPECT_EQ(out.take(), std::vector<std::string>{R"({"type":"extension_ui_response","id":"q","cancelled":true})"});
}

TEST_F(PiDialogsTest, TimeLimitsRunOnTheClock) {
  request(R"({"id":"neg","method":"input","timeout":-1})");
  EXPECT_TRUE(sink->asked.empty()) << "a negative limit asks nothing";
  EXPECT_EQ(out.take(), std::vector<std::string>{R"({"type":"extension_ui_response","id":"neg","cancelled":true})"});

  // The refused request above was never asked, so this one is question 0, the one answered late at
  // the end of the test.
  request(R"({"id":"t","method":"input","timeout":1500})");
  request(R"({"id":"zero","method":"input","timeout":0})");
  request(R"({"id":"text","method":"input","timeout":"5"})");
  // One millisecond short of the limit nothing may be sent; the next one reaches 1500 and brings
  // the reply.
  clock.advance(std::chrono::milliseconds(1499));
  EXPECT_TRUE(out.take().empty());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(out.take(), std::vector<std::string>{R"({"type":"extension_ui_response","id":"t","cancelled":true})"});
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_TRUE(out.take().empty()) << "no limit for 0 or a non-number";
  // The two requests without a limit are still waiting after a year on the clock; the one that ran
  // out no longer counts as open.
  EXPECT_EQ(dialogs.open_count(), 2U);
  // An answer after its limit is not a second reply.
  sink->answer(0, {"late"});
  runtime.run_ready();
  EXPECT_TRUE(out.take().empty());
}

TEST_F(PiDialogsTest, TimeLimitTable) {
  struct Case {
    std::string timeout;
    std::optional<rt::Duration> limit;
    bool refused;
  };
  // Limits are in milliseconds and keep fractions: 0.5 gives 500 microseconds. Only a negative
  // number is refused. Zero, null and a number as huge as 1e300 mean no limit, so the dialog is
  // still asked.
  const std::vector<Case> cases = {
      {"1500", std::chrono::milliseconds(1500), false},
      {"0.5", std::chrono::microseconds(500), false},
      {"0", std::nullopt, false},
      {"-0.5", std::nullopt, true},
      {"1e300", std::nullopt, false},
      {"null", std::nullopt, false},
  };
  for (const auto& c : cases) {
    bool refused = false;
    auto v = parse(c.timeout);
    EXPECT_EQ(dialog_time_limit(&v, refused), c.limit) << c.timeout;
    EXPECT_EQ(refused, c.refused) << c.timeout;
  }
  // Starts as true to show that the function clears the flag itself, even when there is no timeout
  // value at all.
  bool refused = true;
  EXPECT_EQ(dialog_time_limit(nullptr, refused), std::nullopt);
  EXPECT_FALSE(refused);
}

TEST_F(PiDialogsTest, CancelAllAnswersOpenDialogsOnceInArrivalOrder) {
  request(R"({"id":"first","method":"input"})");
  request(R"({"id":"done","method":"input"})");
  request(R"({"id":"second","method":"confirm"})");
  // The middle dialog is answered first, so it must be missing from the replies of the cancel-all.
  sink->answer(1, {"ok"});
  runtime.run_ready();
  EXPECT_EQ(out.take(), std::vector<std::string>{R"({"type":"extension_ui_response","id":"done","value":"ok"})"});
  dialogs.cancel_all(out.writer);
  // No ready work is run in between, so `cancel_all` must have written its replies by the time it
  // returns.
  EXPECT_EQ(out.take(), (std::vector<std::string>{R"({"type":"extension_ui_response","id":"first","cancelled":true})",
                                                  R"({"type":"extension_ui_response","id":"second","cancelled":true})"}));
  // Late answers to both cancelled dialogs, and then an hour on the clock, must not add a second
  // reply.
  sink->answer(0, {"too late"});
  sink->answer(2, {"Yes"});
  runtime.run_ready();
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(out.take().empty());
  EXPECT_EQ(dialogs.open_count(), 0U);
}

TEST_F(PiDialogsTest, WithoutASinkEveryDialogIsCancelledAtOnce) {
  // A separate set of dialogs without the sink; the fixture's own sink must see no question. The
  // reply is read without running ready work, so it is written during the call.
  auto bare = dialogs.without_sink();
  bare.handle_ui_request(out.writer, parse(R"({"id":"x","method":"select","options":["a"]})"));
  EXPECT_EQ(out.take(), std::vector<std::string>{R"({"type":"extension_ui_response","id":"x","cancelled":true})"});
  EXPECT_TRUE(sink->asked.empty());
}

// The answer, the limit, a cancel-all and a dropped sink all arrive for the
// same dialogs at once on real threads: every request still gets exactly
// one reply.
TEST(PiDialogsRace, EveryRequestGetsExactlyOneReply) {
  // One round may miss a given order of events, so the race is repeated with a new runtime, sink
  // and writer each time.
  constexpr int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
    auto sink = std::make_shared<RecordingSink>();
    CapturedWriter out;
    {
      PiDialogs dialogs(runtime.executor(), rt::system_clock(), sink);
      // The limits are 10 and 20 microseconds, short enough to run out while the answers and the
      // cancel-all are under way. The third request has no limit; for it the dropped sender races
      // the cancel-all.
      dialogs.handle_ui_request(out.writer, parse(R"({"id":1,"method":"input","timeout":0.01})"));
      dialogs.handle_ui_request(out.writer, parse(R"({"id":2,"method":"confirm","timeout":0.02})"));
      dialogs.handle_ui_request(out.writer, parse(R"({"id":3,"method":"input"})"));
      // The thread uses questions 0 to 2 without waiting for them, so it relies on each request
      // having been asked before `handle_ui_request` returned.
      std::thread answerer([&] {
        sink->answer(0, {"a"});
        sink->answer(1, {"Yes"});
        // `asked` is changed directly here, so the sink's mutex must be held.
        std::lock_guard lock(sink->mutex);
        sink->asked[2].reply = {};
      });
      dialogs.cancel_all(out.writer);
      // The thread must end before the sink and the dialogs it works against go away.
      answerer.join();
    }
    // The runtime is shut down before the output is read, so that its tasks are not still writing
    // replies during the count.
    runtime.shutdown();
    std::map<std::string, int> replies;
    // Counts replies per id, so the comparison catches a second reply as well as a missing one.
    for (const auto& line : out.take()) ++replies[json::write(*parse(line).find("id"))];
    EXPECT_EQ(replies, (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}})) << "round " << round;
  }
}

}  // namespace
}  // namespace tessarin::harness::pi
