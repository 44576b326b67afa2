// The JSON form of every agent event as a journal line carries it, written
// and read back through the journal's own line reader.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "engine/journal/journal_line.hpp"

namespace tessarin::engine::journal {
namespace {

using namespace doc;

// The parse result is dereferenced unchecked, so this takes only literals known to be valid times.
UtcTime at(std::string_view text) { return *proto::parse_utc_time(text); }

// The event member of a line, or "error: " and the reading error.
std::string event_text(std::string_view line) {
  // The line goes in without its newline. A failed read becomes text as well, which lets one table
  // column hold either a written form or an error.
  auto read = read_journal_line(line);
  if (!read) return "error: " + read.error().message();
  auto text = journal_line_text(*read);
  // {"seq":N,"event": ... }\n
  auto start = text.find("\"event\":") + 8;
  // The 8 is the length of "event": with its quotes and colon, and the 2 drops the line's closing
  // brace and newline. With seq 1 the member name is found at 9, so the event starts at 17. The
  // first match is the outer one even for a subagent event, whose inner "event" member comes later
  // in the text.
  return text.substr(start, text.size() - start - 2);
}

// The event text is pasted in unchecked, so a case can be wrong inside while the line around it
// stays well formed. No newline is added, as read_journal_line is given lines without one.
std::string line_of(std::string_view event) { return R"({"seq":1,"event":)" + std::string(event) + "}"; }

// Checks both directions for each case: the event must produce exactly this text, and the text
// must read back as an equal event.
TEST(AgentEventWireForm, EveryVariantWritesItsFormAndReadsBack) {
  // The first option detail is empty on purpose. It is written as {} rather than left out, so the
  // second detail keeps its place beside option "b". The false multiline is written too.
  UserInputQuestion question{.id = "q",
                             .header = "H",
                             .question = "Which?",
                             .options = {"a", "b"},
                             .multi_select = true,
                             .prefill = "a",
                             .multiline = false,
                             .option_details = {UserInputOptionDetail{}, UserInputOptionDetail{"d", std::nullopt}}};
  const struct {
    AgentEvent event;
    std::string_view text;
  } cases[] = {
      {event::SessionStarted{HarnessKind::Codex, "gpt", {"Bash"}, "/w", "s1", "a1"},
       R"({"type":"sessionStarted","harness":"codex","model":"gpt","tools":["Bash"],"cwd":"/w","sessionId":"s1","assistantMessageId":"a1"})"},
      {event::TextDelta{"a\nb \"q\" \\ \t\b\f\r\x01\x1f é"},
       R"({"type":"textDelta","text":"a\nb \"q\" \\ \t\b\f\r\u0001\u001f é"})"},
      {event::GeneratedImage{"i", "/p.png", "p.png", "image/png"},
       R"({"type":"generatedImage","id":"i","path":"/p.png","name":"p.png","mimeType":"image/png"})"},
      {event::Visual{"v", "/v.html", "Chart"}, R"({"type":"visual","id":"v","path":"/v.html","title":"Chart"})"},
      {event::HtmlPage{"h", "/h.html", "Page"}, R"({"type":"htmlPage","id":"h","path":"/h.html","title":"Page"})"},
      {event::ReasoningDelta{"hm"}, R"({"type":"reasoningDelta","text":"hm"})"},
      {event::AssistantMessageCompleted{"a1"}, R"({"type":"assistantMessageCompleted","assistantMessageId":"a1"})"},
      {event::ToolCall{"t1", doc::ToolCall{tool::EditFile{"f", std::nullopt, "n"}}},
       R"({"type":"toolCall","id":"t1","call":{"kind":"editFile","path":"f","new_string":"n"}})"},
      {event::ToolResult{"t1", true, "out", ToolDiff{"f", std::nullopt, "new"}},
       R"({"type":"toolResult","id":"t1","isError":true,"output":"out","diff":{"path":"f","newText":"new"}})"},
      {event::ContextUsage{5, std::nullopt}, R"({"type":"contextUsage","tokens":5,"window":null})"},
      {event::Usage{1, 18446744073709551615ull},
       R"({"type":"usage","inputTokens":1,"outputTokens":18446744073709551615})"},
      {event::AvailableCommands{{SlashCommand{"/x", "", "arg"}, SlashCommand{"/y", "d", std::nullopt}}},
       R"({"type":"availableCommands","commands":[{"name":"/x","description":"","inputHint":"arg"},{"name":"/y","description":"d"}]})"},
      {event::Error{"boom"}, R"({"type":"error","message":"boom"})"},
      {event::LimitReached{at("2026-03-01T08:00:00.250Z")},
       R"({"type":"limitReached","resetsAt":"2026-03-01T08:00:00.250Z"})"},
      {event::InputRequested{"r", {question}},
       R"({"type":"inputRequested","requestId":"r","questions":[{"id":"q","header":"H","question":"Which?","options":["a","b"],"multiSelect":true,"prefill":"a","multiline":false,"optionDetails":[{},{"description":"d"}]}]})"},
      {event::InputResolved{"r"}, R"({"type":"inputResolved","requestId":"r"})"},
      {event::Steered{"a1", std::nullopt}, R"({"type":"steered","assistantMessageId":"a1","nextAssistantMessageId":null})"},
      {event::Done{DoneStatus::Errored, std::nullopt, "x", "s1"},
       R"({"type":"done","status":"errored","result":null,"error":"x","sessionId":"s1"})"},
      {event::UserMessage{"hi"}, R"({"type":"userMessage","text":"hi"})"},
      {make_subagent("t1", make_subagent("t2", event::Usage{1, 2})),
       R"({"type":"subagent","parentToolUseId":"t1","event":{"type":"subagent","parentToolUseId":"t2","event":{"type":"usage","inputTokens":1,"outputTokens":2}}})"},
  };
  // Holds the variant index of each case, so a second case for the same alternative does not count
  // twice.
  std::set<std::size_t> variants;
  for (const auto& c : cases) {
    variants.insert(c.event.index());
    JournalLine line{7, c.event};
    auto text = journal_line_text(line);
    // The whole line is compared, so member order and spacing are fixed as well as the values.
    EXPECT_EQ(text, R"({"seq":7,"event":)" + std::string(c.text) + "}\n");
    // The closing newline must be the only one. The journal is split at newlines, so a raw one
    // from a text such as "a\nb" would cut the entry in two.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.text;
    // Drops the trailing newline before reading, since the reader takes the line alone.
    auto back = read_journal_line(std::string_view(text).substr(0, text.size() - 1));
    // Stops the test on a failed read, because the next check dereferences the result.
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, line) << c.text;
  }
  // An alternative added to the event variant without a case in the table fails here, even though
  // every listed case passes.
  EXPECT_EQ(variants.size(), std::variant_size_v<AgentEvent::variant>);
}

// Each case is read and then written again, so the expected text shows what the reader kept:
// dropped members are gone, defaults are filled in and members stand in the writer's order.
TEST(AgentEventWireForm, ReadingRules) {
  // Counts must be written as integers: 5.0 and 5e0 are refused although their value is whole, and
  // 18446744073709551616, one above the largest u64, is reported as a floating point number. Times
  // move to UTC by subtracting the offset: 10:00 at +02:00 becomes 08:00Z, and 10:00 at -00:30
  // becomes 10:30Z. A null is accepted for an optional member such as output, but not for tools,
  // which has a default only when absent.
  const struct {
    std::string_view event;
    std::string_view expected;  // the form written back, or "error: ..."
  } cases[] = {
      // "type" may stand anywhere; unknown members are dropped.
      {R"({"text":"hi","type":"textDelta"})", R"({"type":"textDelta","text":"hi"})"},
      {R"({"type":"textDelta","text":"hi","mine":{"x":1}})", R"({"type":"textDelta","text":"hi"})"},
      {R"({"type":"textDelta","text":"hi","type":"textDelta"})", "error: duplicate field `type`"},
      {R"({"type":"textDelta","text":"a","text":"b"})", "error: duplicate field `text`"},
      {R"({"text":"hi"})", "error: missing field `type`"},
      {R"("textDelta")", "error: invalid type: string \"textDelta\", expected internally tagged enum AgentEvent"},
      // Defaulted members read absent, not null.
      {R"({"type":"sessionStarted","harness":"pi","model":"m","cwd":"/","sessionId":"s","assistantMessageId":"a"})",
       R"({"type":"sessionStarted","harness":"pi","model":"m","tools":[],"cwd":"/","sessionId":"s","assistantMessageId":"a"})"},
      {R"({"type":"sessionStarted","harness":"pi","model":"m","tools":null,"cwd":"/","sessionId":"s","assistantMessageId":"a"})",
       "error: invalid type: null, expected a sequence"},
      {R"({"type":"sessionStarted","harness":"emacs","model":"m","cwd":"/","sessionId":"s","assistantMessageId":"a"})",
       "error: unknown variant `emacs`, expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, "
       "`pi`, `opencode`, `antigravity`, `mock`"},
      // Optional members: absent and null alike.
      {R"({"type":"contextUsage"})", R"({"type":"contextUsage","tokens":null,"window":null})"},
      {R"({"type":"contextUsage","tokens":null,"window":9})", R"({"type":"contextUsage","tokens":null,"window":9})"},
      {R"({"type":"steered"})", R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {R"({"type":"toolResult","id":"t","isError":false,"output":null,"diff":null})",
       R"({"type":"toolResult","id":"t","isError":false})"},
      {R"({"type":"limitReached","resetsAt":null})", R"({"type":"limitReached"})"},
      {R"({"type":"done","status":"completed"})",
       R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":null})"},
      {R"({"type":"done","status":"finished"})",
       "error: unknown variant `finished`, expected one of `completed`, `interrupted`, `errored`"},
      // Counts.
      {R"({"type":"usage","inputTokens":-1,"outputTokens":0})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"usage","inputTokens":1.5,"outputTokens":0})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"usage","inputTokens":5.0,"outputTokens":0})",
       "error: invalid type: floating point `5.0`, expected u64"},
      {R"({"type":"usage","inputTokens":5e0,"outputTokens":0})",
       "error: invalid type: floating point `5.0`, expected u64"},
      {R"({"type":"usage","inputTokens":18446744073709551616,"outputTokens":0})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      // Times: any offset read, written in UTC with 0, 3, 6 or 9 fraction digits.
      {R"({"type":"limitReached","resetsAt":"2026-03-01T10:00:00+02:00"})",
       R"({"type":"limitReached","resetsAt":"2026-03-01T08:00:00Z"})"},
      {R"({"type":"limitReached","resetsAt":"2026-03-01T10:00:00.000005Z"})",
       R"({"type":"limitReached","resetsAt":"2026-03-01T10:00:00.000005Z"})"},
      {R"({"type":"limitReached","resetsAt":"2026-03-01T10:00:00.000000001-00:30"})",
       R"({"type":"limitReached","resetsAt":"2026-03-01T10:30:00.000000001Z"})"},
      {R"({"type":"limitReached","resetsAt":"tomorrow"})", "error: "},
      {R"({"type":"limitReached","resetsAt":1767225600})", "error: "},
      // Nested records.
      {R"({"type":"availableCommands","commands":[{"name":"/x","inputHint":null}]})",
       R"({"type":"availableCommands","commands":[{"name":"/x","description":""}]})"},
      {R"({"type":"inputRequested","requestId":"r","questions":[{"id":"q","header":"h","question":"?","options":[],"optionDetails":[]}]})",
       R"({"type":"inputRequested","requestId":"r","questions":[{"id":"q","header":"h","question":"?","options":[],"multiSelect":false,"multiline":false}]})"},
      {R"({"type":"toolCall","id":"t","call":{"command":"ls","kind":"exec","x":1}})",
       R"({"type":"toolCall","id":"t","call":{"kind":"exec","command":"ls"}})"},
      {R"({"type":"toolCall","id":"t","call":{"command":"ls"}})", "error: missing field `kind`"},
      {R"({"type":"toolResult","id":"t","isError":true,"diff":{"path":"f","oldText":null,"newText":"n"}})",
       R"({"type":"toolResult","id":"t","isError":true,"diff":{"path":"f","newText":"n"}})"},
      // Inner events of subagent events read by the same rules, repeats included.
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":"subagent","parentToolUseId":"u","event":{"type":"textDelta"}}})",
       "error: missing field `text`"},
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":"textDelta","text":"a","text":"b"}})",
       "error: duplicate field `text`"},
      {R"({"type":"subagent","parentToolUseId":"t","event":{"text":"a","type":"textDelta","x":[]}})",
       R"({"type":"subagent","parentToolUseId":"t","event":{"type":"textDelta","text":"a"}})"},
  };
  // The table runs through event_text, so a case that should fail but reads shows up as its
  // written form in the failure message.
  for (const auto& c : cases) {
    auto got = event_text(line_of(c.event));
    // A bare "error: " asks only that reading fails. The two bad times use it, which leaves the
    // wording of their errors open.
    if (c.expected == "error: ") EXPECT_TRUE(got.starts_with("error: ")) << c.event << " -> " << got;
    else EXPECT_EQ(got, c.expected) << c.event;
  }
  // The message lists the accepted type names in order, so adding, renaming or moving an event
  // type changes this text too.
  auto unknown = event_text(line_of(R"({"type":"nope"})"));
  EXPECT_EQ(unknown,
            "error: unknown variant `nope`, expected one of `sessionStarted`, `textDelta`, `generatedImage`, `visual`, "
            "`htmlPage`, `reasoningDelta`, `assistantMessageCompleted`, `toolCall`, `toolResult`, `contextUsage`, "
            "`usage`, `availableCommands`, `error`, `limitReached`, `inputRequested`, `inputResolved`, `steered`, "
            "`done`, `userMessage`, `subagent`");
}

// The names are listed by hand, so a new harness kind has to be added here and in the unknown
// variant message expected by ReadingRules.
TEST(AgentEventWireForm, EveryHarnessKindName) {
  for (std::string_view name :
       {"claude-code", "codex", "cursor", "devin", "grok", "hermes", "pi", "opencode", "antigravity", "mock"}) {
    // The members stand in the order the writer uses and tools is spelled out although it has a
    // default, so the input can serve as the expected output. An unknown name would come back as
    // an error text and fail the comparison.
    auto event = std::string(R"({"type":"sessionStarted","harness":")") + std::string(name) +
                 R"(","model":"m","tools":[],"cwd":"/","sessionId":"s","assistantMessageId":"a"})";
    EXPECT_EQ(event_text(line_of(event)), event);
  }
}

// A line may nest 127 arrays and objects, its own object the first.
TEST(AgentEventWireForm, NestingLimitOfALine) {
  // Builds from the inside out: a text event is wrapped in the given number of subagent events and
  // then put into a line. Each wrap adds one object, so nested(0) has two levels, the line and the
  // event.
  auto nested = [](int subagents) {
    std::string text = R"({"type":"textDelta","text":"x"})";
    for (int i = 0; i < subagents; ++i) text = R"({"type":"subagent","parentToolUseId":"t","event":)" + text + "}";
    return line_of(text);
  };
  // The line's object, then the event's and 125 more objects: 127 levels.
  EXPECT_TRUE(read_journal_line(nested(125)));
  // One more wrap makes 1 + 1 + 126 = 128 levels. Such a line must come back as an ordinary read
  // error that the caller can handle.
  auto deeper = read_journal_line(nested(126));
  // Must stop the test when the read succeeds, as there would be no error to take a message from.
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "recursion limit exceeded");
}

}  // namespace
}  // namespace tessarin::engine::journal
