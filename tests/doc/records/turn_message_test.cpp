/*
 * Folds sequences of agent events into the parts of a turn and checks the resulting list. Small
 * helpers build the events, and a fresh turn takes them strictly in order, since what an event
 * does depends on the parts already there. Most checks compare the parts as JSON; the last one
 * looks into the tool part itself.
 */
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "doc/records/turn_message.hpp"

namespace tessarin::doc {
namespace {

AgentEvent text(std::string t) { return event::TextDelta{std::move(t)}; }
AgentEvent reasoning(std::string t) { return event::ReasoningDelta{std::move(t)}; }
AgentEvent call(std::string id, ToolCall c) { return event::ToolCall{std::move(id), std::move(c)}; }
// The output text is fixed at "out", so a part that kept it would show it in the compared JSON.
AgentEvent result(std::string id, bool is_error, std::optional<ToolDiff> diff = std::nullopt) {
  return event::ToolResult{std::move(id), is_error, "out", std::move(diff)};
}

// A new turn for each call keeps the ids predictable, because generated numbers follow the
// position in the list.
std::string folded(std::initializer_list<AgentEvent> events) {
  TurnMessage turn;
  for (const auto& e : events) turn.apply_event(e);
  return json::write(turn.parts);
}

// A generated id is a letter and the index the part gets when added: text after one text and one
// tool part is `t2`. Later deltas of the same kind grow that last part and keep its id. Steering
// empties the list, so the next text is `t0` again.
TEST(TurnMessage, FoldsEventsIntoParts) {
  struct Case {
    std::string_view name;
    // This only refers to an array of events. That array lives as long as `cases` because the
    // table is brace-initialised in place; a Case returned from a helper function would be left
    // dangling.
    std::initializer_list<AgentEvent> events;
    std::string_view parts;
  };
  // The two calls differ in whether they launch a subagent: `ls` does not, so its part must never
  // gain a `subagentStatus`, while `agent` does.
  const ToolCall ls = tool::Exec{"ls"};
  const ToolCall agent = tool::Unknown{"Agent", std::nullopt};
  // State on a tool part outlives some events and not others. A repeated call keeps `isError` and
  // `resolved`, but a later result without a diff clears the stats. A failed subagent stays failed
  // on text progress, and only a user message inside it sets a finished one running again.
  const Case cases[] = {
      {"deltas grow one text part", {text("Hel"), text("lo")}, R"([{"kind":"text","id":"t0","text":"Hello"}])"},
      {"text after a tool starts a new part",
       {text("a"), call("c", ls), text("b"), text("c")},
       R"([{"kind":"text","id":"t0","text":"a"},{"kind":"tool","id":"c","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false},{"kind":"text","id":"t2","text":"bc"}])"},
      {"empty reasoning is ignored, empty text is not",
       {call("c", ls), reasoning(""), text("")},
       R"([{"kind":"tool","id":"c","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false},{"kind":"text","id":"t1","text":""}])"},
      {"alternating kinds", {reasoning("a"), text("b"), reasoning("c")},
       R"([{"kind":"reasoning","id":"r0","text":"a"},{"kind":"text","id":"t1","text":"b"},{"kind":"reasoning","id":"r2","text":"c"}])"},
      {"a second call replaces the call only",
       {call("c", ls), result("c", true), call("c", tool::Exec{"pwd"})},
       R"([{"kind":"tool","id":"c","call":{"kind":"exec","command":"pwd"},"isError":true,"resolved":true}])"},
      {"a result for no part changes nothing", {text("x"), result("zz", false)}, R"([{"kind":"text","id":"t0","text":"x"}])"},
      {"diff stats come and go with results",
       {call("c", ls), result("c", false, ToolDiff{"f", "a\n", "b\n"}), result("c", false)},
       R"([{"kind":"tool","id":"c","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true}])"},
      {"an image replaces the part with its id",
       {text("x"), event::GeneratedImage{"t0", "/i.png", "i", "image/png"}},
       R"([{"kind":"image","id":"t0","path":"/i.png","name":"i","mimeType":"image/png"}])"},
      {"one input part per request",
       {event::InputRequested{"R", {}}, event::InputRequested{"R", {}}, event::InputResolved{"R"}},
       R"([{"kind":"input","id":"in-R","requestId":"R","questions":[],"resolved":true}])"},
      {"done without an error text adds nothing", {event::Done{DoneStatus::Errored, {}, {}, {}}}, "[]"},
      {"done with an error adds an error part", {text("x"), event::Done{DoneStatus::Errored, {}, "bad", {}}},
       R"([{"kind":"text","id":"t0","text":"x"},{"kind":"error","id":"e1","message":"bad"}])"},
      {"steer empties the list", {text("x"), event::Steered{}, text("y")}, R"([{"kind":"text","id":"t0","text":"y"}])"},
      {"subagent progress marks the launching part",
       {call("a", agent), make_subagent("a", text("x"))},
       R"([{"kind":"tool","id":"a","call":{"kind":"unknown","name":"Agent"},"isError":false,"resolved":false,"subagentStatus":"running"}])"},
      {"a finished subagent stays finished on progress",
       {call("a", agent), make_subagent("a", event::Done{DoneStatus::Errored, {}, {}, {}}), make_subagent("a", text("x"))},
       R"([{"kind":"tool","id":"a","call":{"kind":"unknown","name":"Agent"},"isError":false,"resolved":false,"subagentStatus":"failed"}])"},
      {"a user message inside the subagent runs it again",
       {call("a", agent), make_subagent("a", event::Done{}), make_subagent("a", event::UserMessage{"u"})},
       R"([{"kind":"tool","id":"a","call":{"kind":"unknown","name":"Agent"},"isError":false,"resolved":false,"subagentStatus":"running"}])"},
      {"no status on a part that launched nothing",
       {call("c", ls), make_subagent("c", event::Done{})},
       R"([{"kind":"tool","id":"c","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded(c.events), c.parts) << c.name;
}

TEST(TurnMessage, ResultStatsCountTheDiff) {
  TurnMessage turn;
  // The call has to come first, since a result whose id matches no part is ignored.
  turn.apply_event(call("c", tool::EditFile{"f", {}, {}}));
  turn.apply_event(result("c", false, ToolDiff{"f", "a\nb\n", "a\nc\n"}));
  const auto& tool = std::get<part::Tool>(turn.parts[0]);
  ASSERT_TRUE(tool.diff_stats);
  // Line a is shared, b goes and c comes, hence one addition and one deletion.
  EXPECT_EQ(*tool.diff_stats, (std::vector<ToolDiffStat>{{"f", 1, 1}}));
  // The result carried both an output and a diff, but the part keeps just the counts.
  EXPECT_FALSE(tool.output);
  EXPECT_FALSE(tool.diff);
}

}  // namespace
}  // namespace tessarin::doc
