/*
 * Pins the JSON form of agent events by sending text through a parse, a read into the event type
 * and a write, then comparing the result character for character. A failure at either reading
 * stage turns into an "error: " string, so accepted and rejected inputs share one table. A second
 * test works on event values alone and checks that an event wrapped for a subagent comes out equal
 * to what went in.
 */
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "doc/records/agent_event.hpp"
#include "doc/records/json_forms.hpp"

namespace tessarin::doc {
namespace {

// Reads in two steps, through a parsed value, so that read_agent_event itself is exercised rather
// than the one-step json::read. The table's inputs are all valid JSON, so the errors expected
// there come from the second step.
std::string read_write(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "error: " + value.error().message();
  auto event = read_agent_event(*value);
  if (!event) return "error: " + event.error().message();
  return json::write(*event);
}

TEST(AgentEventForm, JournalFormOfTheVariants) {
  // Key order and nulls count, because whole strings are compared: the type key is written first
  // even when read last. Missing tools become an empty list while null tools are an error. Unset
  // contextUsage numbers are written as null, but an unset resetsAt is left out. Times are turned
  // to UTC, so 10:00 at +02:00 is written as 08:00Z.
  const testing::FormCase cases[] = {
      {R"({"text":"hi","type":"textDelta"})", R"({"type":"textDelta","text":"hi"})"},
      {R"({"type":"textDelta","text":"hi","extra":1})", R"({"type":"textDelta","text":"hi"})"},
      {R"({"type":"sessionStarted","harness":"codex","model":"m","cwd":"/w","sessionId":"s","assistantMessageId":"a"})",
       R"({"type":"sessionStarted","harness":"codex","model":"m","tools":[],"cwd":"/w","sessionId":"s","assistantMessageId":"a"})"},
      {R"({"type":"sessionStarted","harness":"codex","model":"m","tools":null,"cwd":"/w","sessionId":"s","assistantMessageId":"a"})",
       "error: invalid type: null, expected a sequence"},
      {R"({"type":"contextUsage"})", R"({"type":"contextUsage","tokens":null,"window":null})"},
      {R"({"type":"steered"})", R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {R"({"type":"done","status":"completed"})",
       R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":null})"},
      {R"({"type":"done","status":"finished"})",
       "error: unknown variant `finished`, expected one of `completed`, `interrupted`, `errored`"},
      {R"({"type":"usage","inputTokens":-1,"outputTokens":0})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"usage","inputTokens":5.0,"outputTokens":0})", "error: invalid type: floating point `5.0`, expected u64"},
      {R"({"type":"usage","inputTokens":18446744073709551615,"outputTokens":0})",
       R"({"type":"usage","inputTokens":18446744073709551615,"outputTokens":0})"},
      {R"({"type":"limitReached","resetsAt":"2026-03-01T10:00:00+02:00"})",
       R"({"type":"limitReached","resetsAt":"2026-03-01T08:00:00Z"})"},
      {R"({"type":"limitReached","resetsAt":"2026-03-01T10:00:00.000005Z"})",
       R"({"type":"limitReached","resetsAt":"2026-03-01T10:00:00.000005Z"})"},
      {R"({"type":"limitReached"})", R"({"type":"limitReached"})"},
      {R"({"type":"toolResult","id":"t","isError":false})", R"({"type":"toolResult","id":"t","isError":false})"},
      {R"({"type":"availableCommands","commands":[{"name":"/x"}]})",
       R"({"type":"availableCommands","commands":[{"name":"/x","description":""}]})"},
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":"subagent","parentToolUseId":"u","event":{"type":"textDelta","text":"x"}}})",
       R"({"type":"subagent","parentToolUseId":"t","event":{"type":"subagent","parentToolUseId":"u","event":{"type":"textDelta","text":"x"}}})"},
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":"subagent","parentToolUseId":"u","event":{"type":"textDelta"}}})",
       "error: missing field `text`"},
      {R"({"type":"subagent","parentToolUseId":"t","event":"x"})",
       "error: invalid type: string \"x\", expected internally tagged enum AgentEvent"},
      {R"({"text":"hi"})", "error: missing field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_write(c.input), c.expected) << c.input;
  // Checks only the start of the message, so the rest of the variant list can change without
  // breaking the test, as long as sessionStarted stays first.
  EXPECT_TRUE(read_write(R"({"type":"nope"})").starts_with("error: unknown variant `nope`, expected one of `sessionStarted`, "));
}

TEST(AgentEvent, SubagentWrapsAndUnwraps) {
  AgentEvent inner = event::Done{DoneStatus::Errored, std::nullopt, "x", std::nullopt};
  AgentEvent outer = make_subagent("tool-1", inner);
  // The reference points into outer, which has to outlive it. std::get throws if the wrapper holds
  // another alternative.
  const auto& sub = std::get<event::Subagent>(outer);
  EXPECT_EQ(sub.parent_tool_use_id, "tool-1");
  auto back = subagent_inner(sub);
  // Has to be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inner);
}

}  // namespace
}  // namespace tessarin::doc
