// Pi's event frames as agent events: each case feeds frames in order to
// one normaliser and names the events (as JSON) and the turn state after.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "harness/pi/normalizer.hpp"
#include "harness/pi/pi_test_support.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::parse;

// Turns Pi's event frames into agent events with a PiNormalizer and compares the results as JSON
// texts. The normaliser remembers things between frames: the text streamed so far in each block,
// the tool calls still running and how the turn ended. For that reason the order of frames within
// a case matters, and the table loops make a new normaliser for every case. In the message table,
// a case that leaves out the last two members also checks that the turn has no error and was not
// aborted.
struct Case {
  std::string name;
  std::vector<std::string> frames;
  std::vector<std::string> events;
  std::optional<std::string> turn_error = std::nullopt;
  bool aborted = false;
};

// One frame may give no event, one or several, and they are joined into one flat list. The
// normaliser is taken by reference so that a caller can set it up before the run and read the
// turn's outcome after it.
std::vector<std::string> run_frames(PiNormalizer& n, const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    for (const auto& e : n.normalize(parse(f))) out.push_back(json::write(e));
  return out;
}

// Gives no event itself, but makes the normaliser forget the blocks streamed for the message
// before.
const std::string assistant_start = R"({"type":"message_start","message":{"role":"assistant"}})";

// The delta is pasted into the JSON as it stands, so quotes and backslashes must already be
// escaped. The index is the block's position in the message's content, by which the final text is
// later matched to what was streamed.
std::string text_delta(std::string delta, int index = 0) {
  return R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":)" +
         std::to_string(index) + R"(,"delta":")" + delta + R"("}})";
}

// At the end of a message each final block is compared with its streamed text, and only the rest
// is sent: "Hel" then "Hello" gives "lo". If the final text does not begin with the streamed one,
// as with "abc" and "xyz", nothing is added, since sent text cannot be taken back. Positions count
// every kind of block, so a tool call at 0 puts the text "B" at 1, where nothing was streamed.
// Without the reset at a new message, "one more" would lose its first word.
TEST(PiNormalizer, MessagesUsageAndErrors) {
  // Input is the sum of fresh, cache-read and cache-written tokens, here 10 + 5 + 1 = 16, and the
  // context adds the output for 20. Negative or non-number counts become 0 and the events are
  // still sent. A negative estimate after compaction gives no event at all.
  const std::vector<Case> cases = {
      {"deltas stream and the end adds only the missing tail",
       {assistant_start, text_delta("Hel"),
        R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","contentIndex":1,"delta":"hm"}})",
        R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","content":[{"type":"text","text":"Hello"},{"type":"thinking","thinking":"hmm"}]}})"},
       {R"({"type":"textDelta","text":"Hel"})", R"({"type":"reasoningDelta","text":"hm"})",
        R"({"type":"textDelta","text":"lo"})", R"({"type":"reasoningDelta","text":"m"})"}},
      {"a final text that is no extension adds nothing",
       {assistant_start, text_delta("abc"),
        R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"xyz"}]}})"},
       {R"({"type":"textDelta","text":"abc"})"}},
      {"an unstreamed message comes whole at its end; empty deltas still count",
       {assistant_start, text_delta(""),
        R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"toolCall"},{"type":"text","text":"B"}]}})"},
       {R"({"type":"textDelta","text":""})", R"({"type":"textDelta","text":"B"})"}},
      {"a new assistant message starts its blocks afresh",
       {assistant_start, text_delta("one"), assistant_start,
        R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"one more"}]}})"},
       {R"({"type":"textDelta","text":"one"})", R"({"type":"textDelta","text":"one more"})"}},
      {"usage counts cache reads and writes as input",
       {R"({"type":"message_end","message":{"role":"assistant","usage":{"input":10,"cacheRead":5,"cacheWrite":1,"output":4}}})"},
       {R"({"type":"usage","inputTokens":16,"outputTokens":4})", R"({"type":"contextUsage","tokens":20,"window":null})"}},
      {"mistyped usage members read as zero",
       {R"({"type":"message_end","message":{"role":"assistant","usage":{"input":-3,"output":"4"}}})"},
       {R"({"type":"usage","inputTokens":0,"outputTokens":0})", R"({"type":"contextUsage","tokens":0,"window":null})"}},
      {"an error without a message; a user message's end changes nothing",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"error"}})",
        R"({"type":"message_end","message":{"role":"user","stopReason":"stop"}})"},
       {}, "Pi provider failed"},
      {"an error with its message",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"429 slow down"}})"},
       {}, "429 slow down"},
      {"the last assistant message decides",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"error"}})",
        R"({"type":"message_end","message":{"role":"assistant","stopReason":"aborted"}})"},
       {}, std::nullopt, true},
      {"compaction and extension errors",
       {R"({"type":"compaction_end","result":{"estimatedTokensAfter":1200}})",
        R"({"type":"compaction_end","result":{"estimatedTokensAfter":-1}})", R"({"type":"extension_error","error":"boom"})",
        R"({"type":"extension_error"})"},
       {R"({"type":"contextUsage","tokens":1200,"window":null})", R"({"type":"error","message":"Pi extension: boom"})",
        R"({"type":"error","message":"Pi extension: "})"}},
      {"frames without a rule give nothing",
       {R"({"type":"agent_start"})", R"({"type":"turn_end"})", R"({"type":"tool_execution_update"})", R"([1,2])",
        R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","delta":"x"}})"},
       {}},
  };
  for (const auto& c : cases) {
    PiNormalizer n;
    EXPECT_EQ(run_frames(n, c.frames), c.events) << c.name;
    // A user message's end must leave an earlier error in place, while a later assistant message
    // replaces it: after an error and then an abort, only the abort remains.
    EXPECT_EQ(n.turn_error, c.turn_error) << c.name;
    EXPECT_EQ(n.aborted, c.aborted) << c.name;
  }
}

TEST(PiNormalizer, ContextUsageCarriesTheWindowFromPisState) {
  PiNormalizer n;
  // No frame in these tests carries the window, so the owner of the normaliser sets it. Until then
  // the events report it as null, as in the table above.
  n.context_window = 200000;
  // The absent cache counts are taken as 0, so the context is 1 + 2 = 3.
  EXPECT_EQ(run_frames(n, {R"({"type":"message_end","message":{"role":"assistant","usage":{"input":1,"output":2}}})"}),
            (std::vector<std::string>{R"({"type":"usage","inputTokens":1,"outputTokens":2})",
                                      R"({"type":"contextUsage","tokens":3,"window":200000})"}));
}

// Known arguments are carried over, with oldText and newText of an edit renamed to old_string and
// new_string. A name such as tessarin_show_visual is split into server and tool, but plain
// "tessarin" has no tool part and stays unknown with its whole input. A command that is not a
// string becomes an empty one.
TEST(PiNormalizer, ToolExecutions) {
  // The diff comes from the arguments kept at the start, so a second start with the same id must
  // not replace them. Output joins with newlines the items that have a text, even without a type,
  // and skips the image. An empty content array gives an empty output, but a content that is no
  // array gives no output member. The first end uses up the kept call, so a second end for the
  // same id is still reported, without a diff.
  const std::vector<Case> cases = {
      {"each built-in tool maps to its kind",
       {R"({"type":"tool_execution_start","toolCallId":"1","toolName":"bash","args":{"command":"ls"}})",
        R"({"type":"tool_execution_start","toolCallId":"2","toolName":"read","args":{"path":"a"}})",
        R"({"type":"tool_execution_start","toolCallId":"3","toolName":"write","args":{"path":"a"}})",
        R"({"type":"tool_execution_start","toolCallId":"4","toolName":"edit","args":{"path":"a","oldText":"x"}})",
        R"({"type":"tool_execution_start","toolCallId":"5","toolName":"grep","args":{"pattern":"p"}})",
        R"({"type":"tool_execution_start","toolCallId":"6","toolName":"find","args":{"pattern":"*.c"}})",
        R"({"type":"tool_execution_start","toolCallId":"7","toolName":"tessarin_show_visual","args":{"a":1}})",
        R"({"type":"tool_execution_start","toolCallId":"8","toolName":"tessarin","args":{"command":7}})",
        R"({"type":"tool_execution_start","toolCallId":"9","toolName":"bash","args":{"command":7}})"},
       {R"({"type":"toolCall","id":"1","call":{"kind":"exec","command":"ls"}})",
        R"({"type":"toolCall","id":"2","call":{"kind":"readFile","path":"a"}})",
        R"({"type":"toolCall","id":"3","call":{"kind":"writeFile","path":"a"}})",
        R"({"type":"toolCall","id":"4","call":{"kind":"editFile","path":"a","old_string":"x"}})",
        R"({"type":"toolCall","id":"5","call":{"kind":"search","pattern":"p"}})",
        R"({"type":"toolCall","id":"6","call":{"kind":"glob","pattern":"*.c"}})",
        R"({"type":"toolCall","id":"7","call":{"kind":"mcp","server":"tessarin","tool":"show_visual","input":{"a":1}}})",
        R"({"type":"toolCall","id":"8","call":{"kind":"unknown","name":"tessarin","input":{"command":7}}})",
        R"({"type":"toolCall","id":"9","call":{"kind":"exec","command":""}})"}},
      {"a repeated start is ignored; results join their texts and carry diffs",
       {R"({"type":"tool_execution_start","toolCallId":"w","toolName":"write","args":{"path":"f","content":"new"}})",
        R"({"type":"tool_execution_start","toolCallId":"w","toolName":"bash","args":{}})",
        R"({"type":"tool_execution_end","toolCallId":"w","result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}})",
        R"({"type":"tool_execution_start","toolCallId":"e","toolName":"edit","args":{"path":"f","oldText":"o","newText":"n"}})",
        R"({"type":"tool_execution_end","toolCallId":"e","result":{"content":[]},"isError":false})"},
       {R"({"type":"toolCall","id":"w","call":{"kind":"writeFile","path":"f","content":"new"}})",
        R"({"type":"toolResult","id":"w","isError":false,"output":"a\nb","diff":{"path":"f","newText":"new"}})",
        R"({"type":"toolCall","id":"e","call":{"kind":"editFile","path":"f","old_string":"o","new_string":"n"}})",
        R"({"type":"toolResult","id":"e","isError":false,"output":"","diff":{"path":"f","oldText":"o","newText":"n"}})"}},
      {"failed writes and unknown ids carry no diff; a non-array content no output",
       {R"({"type":"tool_execution_start","toolCallId":"w","toolName":"write","args":{"path":"f","content":"x"}})",
        R"({"type":"tool_execution_end","toolCallId":"w","isError":true,"result":{"content":[{"text":"denied"}]}})",
        R"({"type":"tool_execution_end","toolCallId":"w","result":{"content":"nope"}})"},
       {R"({"type":"toolCall","id":"w","call":{"kind":"writeFile","path":"f","content":"x"}})",
        R"({"type":"toolResult","id":"w","isError":true,"output":"denied"})",
        R"({"type":"toolResult","id":"w","isError":false})"}},
  };
  for (const auto& c : cases) {
    PiNormalizer n;
    EXPECT_EQ(run_frames(n, c.frames), c.events) << c.name;
  }
}

TEST(PiNormalizer, LongTextsAreCutOnCharacterBoundaries) {
  // The limit counts the kept bytes only. The marker is added after them, so a cut text is longer
  // than the limit.
  EXPECT_EQ(truncate_text(std::string(20000, 'a'), tool_output_limit), std::string(16384, 'a') + "\n… [truncated]");
  // A text of exactly the limit is left whole.
  EXPECT_EQ(truncate_text("abc", 3), "abc");
  // "é" is two bytes: a cut through it moves back to its start.
  EXPECT_EQ(truncate_text("aé", 2), "a\n… [truncated]");
  PiNormalizer n;
  // More than the diff's limit of 65536 bytes, which is four times the 16384 allowed for tool
  // output. The arguments must therefore be kept at greater length than an output would be.
  const std::string content(70000, 'c');
  (void)n.normalize(parse(R"({"type":"tool_execution_start","toolCallId":"w","toolName":"write","args":{"path":"f","content":")" +
                          content + R"("}})"));
  auto events = n.normalize(parse(R"({"type":"tool_execution_end","toolCallId":"w","result":{"content":[]}})"));
  // Stops the test here, because the next line reads the first event.
  ASSERT_EQ(events.size(), 1U);
  // Throws if the event is of another kind, which fails the test.
  const auto& result = std::get<doc::event::ToolResult>(events[0]);
  ASSERT_TRUE(result.diff);
  EXPECT_EQ(result.diff->new_text, std::string(65536, 'c') + "\n… [truncated]");
}

}  // namespace
}  // namespace tessarin::harness::pi
