// The JSON text of agent events, as the run journal writes it.
#include <gtest/gtest.h>

#include "harness/adapter/helpers.hpp"
#include "harness/codex/json_text.hpp"

namespace tessarin::harness {
namespace {

namespace ev = doc::event;

// Serialises one sample event after another and compares the result with a literal string, so
// member order, spacing and escaping are all fixed, not just the values. A change to the writer
// that keeps the JSON equivalent but alters its bytes fails here.
TEST(AgentEventJson, EveryVariantsText) {
  // The quote and newline in the header exercise escaping. The three option details cover a
  // description alone, a preview alone and neither, which must come out as an empty object; there
  // are three for two options, so the writer must not cut them to match.
  doc::UserInputQuestion q{"q", "H\"\n", "Pick", {"A", "B"}, false, "x", false,
                           {{"d", std::nullopt}, {std::nullopt, "p"}, {}}};
  // Absent values follow the event type: a tool result, a limit event and a command leave the
  // member out, while context usage, steered and done write null. An empty string is still
  // written, as the image's mimeType shows. In text, é stays as it is and the control character
  // becomes an escape.
  std::vector<std::pair<doc::AgentEvent, std::string>> cases{
      {ev::SessionStarted{doc::HarnessKind::Codex, "m", {"t"}, "/w", "s", "a"},
       R"({"type":"sessionStarted","harness":"codex","model":"m","tools":["t"],"cwd":"/w","sessionId":"s","assistantMessageId":"a"})"},
      {ev::TextDelta{"é\u0001"}, "{\"type\":\"textDelta\",\"text\":\"é\\u0001\"}"},
      {ev::GeneratedImage{"i", "/p", "n", ""}, R"({"type":"generatedImage","id":"i","path":"/p","name":"n","mimeType":""})"},
      {ev::ReasoningDelta{"r"}, R"({"type":"reasoningDelta","text":"r"})"},
      {ev::AssistantMessageCompleted{"a"}, R"({"type":"assistantMessageCompleted","assistantMessageId":"a"})"},
      {ev::ToolCall{"c", doc::tool::Exec{"ls"}}, R"({"type":"toolCall","id":"c","call":{"kind":"exec","command":"ls"}})"},
      {ev::ToolResult{"c", false, std::nullopt, std::nullopt}, R"({"type":"toolResult","id":"c","isError":false})"},
      {ev::ContextUsage{}, R"({"type":"contextUsage","tokens":null,"window":null})"},
      {ev::Usage{1, 2}, R"({"type":"usage","inputTokens":1,"outputTokens":2})"},
      {ev::AvailableCommands{{{"c", "d", std::nullopt}}}, R"({"type":"availableCommands","commands":[{"name":"c","description":"d"}]})"},
      {ev::Error{"e"}, R"({"type":"error","message":"e"})"},
      {ev::LimitReached{}, R"({"type":"limitReached"})"},
      {ev::InputRequested{"r", {q}},
       R"({"type":"inputRequested","requestId":"r","questions":[{"id":"q","header":"H\"\n","question":"Pick","options":["A","B"],"multiSelect":false,"prefill":"x","multiline":false,"optionDetails":[{"description":"d"},{"preview":"p"},{}]}]})"},
      {ev::InputResolved{"r"}, R"({"type":"inputResolved","requestId":"r"})"},
      {ev::Steered{}, R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":null})"},
      {ev::UserMessage{"u"}, R"({"type":"userMessage","text":"u"})"},
      {subagent_event("p", subagent_event("q", ev::TextDelta{"t"})),
       R"({"type":"subagent","parentToolUseId":"p","event":{"type":"subagent","parentToolUseId":"q","event":{"type":"textDelta","text":"t"}}})"},
  };
  // Subagent events nest, so the last row also checks that the writer recurses through two parents
  // before it reaches the text delta.
  for (const auto& [event, text] : cases) EXPECT_EQ(testing::event_text(event), text);
}

}  // namespace
}  // namespace tessarin::harness
