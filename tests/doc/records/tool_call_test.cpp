/*
 * Runs JSON text for tool calls and diffs through reading and writing, and compares the outcome,
 * either the rewritten text or an "error: " line, character for character. The remaining tests
 * build records directly and check what is derived from them: whether a call launches a subagent,
 * which model hints it carries, and how many lines a diff adds and removes. Each test has its own
 * data, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include "doc/records/json_forms.hpp"
#include "doc/records/tool_call.hpp"

namespace tessarin::doc {
namespace {

using testing::FormCase;
using testing::round_trip;

// The refusal message is compared whole, so this list must match it in wording and order.
// `unknown` is a kind that input may name itself, not where unrecognised kinds end up.
constexpr std::string_view twelve_kinds =
    "one of `exec`, `readFile`, `writeFile`, `editFile`, `applyPatch`, `search`, `glob`, `webFetch`, "
    "`webSearch`, `todo`, `mcp`, `unknown`";

// Written objects have `kind` first and then the fields in a fixed order, whatever the input
// order. Keys the record lacks, such as `cwd`, are dropped, and a null optional field is left out,
// while nulls nested inside the mcp `input` survive. A missing `items` reads as an empty list, but
// a null one is refused.
TEST(ToolCallForm, ReadsAndWritesEveryShape) {
  // In the array form the kind comes first and the reported length leaves it out:
  // `["editFile","notes.txt"]` has length 1 where 3 are expected.
  const FormCase cases[] = {
      {R"({"kind":"exec","command":"npm test"})", R"({"kind":"exec","command":"npm test"})"},
      {R"({"command":"npm test","kind":"exec"})", R"({"kind":"exec","command":"npm test"})"},
      {R"({"kind":"exec"})", "error: missing field `command`"},
      {R"({"kind":"exec","command":["npm","test"]})", "error: invalid type: sequence, expected a string"},
      {R"({"kind":"exec","command":"npm test","cwd":"/tmp"})", R"({"kind":"exec","command":"npm test"})"},
      {R"({"kind":"editFile","path":"notes.txt","oldText":"before","newText":"after"})",
       R"({"kind":"editFile","path":"notes.txt"})"},
      {R"({"kind":"editFile","path":"n","new_string":"b","old_string":"a"})",
       R"({"kind":"editFile","path":"n","old_string":"a","new_string":"b"})"},
      {R"({"kind":"writeFile","path":"notes.txt","content":null})", R"({"kind":"writeFile","path":"notes.txt"})"},
      {R"({"kind":"applyPatch"})", R"({"kind":"applyPatch"})"},
      {R"({"kind":"todo"})", R"({"kind":"todo","items":[]})"},
      {R"({"kind":"todo","items":null})", "error: invalid type: null, expected a sequence"},
      {R"({"kind":"todo","items":[{"text":"lint","done":false,"status":"cancelled"}]})",
       R"({"kind":"todo","items":[{"text":"lint","done":false}]})"},
      {R"({"kind":"todo","items":[{"text":"a","done":true,"status":{"inProgress":null}},["b",false,"completed"],["c",true]]})",
       R"({"kind":"todo","items":[{"text":"a","done":true,"status":"inProgress"},{"text":"b","done":false,"status":"completed"},{"text":"c","done":true}]})"},
      {R"({"kind":"todo","items":[{"text":"lint","status":"pending"}]})", "error: missing field `done`"},
      {R"({"kind":"mcp","server":"github","tool":"search","input":null})",
       R"({"kind":"mcp","server":"github","tool":"search"})"},
      {R"({"kind":"mcp","server":"g","tool":"t","input":{"b":[1,{"z":null}],"a":2}})",
       R"({"kind":"mcp","server":"g","tool":"t","input":{"b":[1,{"z":null}],"a":2}})"},
      {R"({"kind":"unknown","name":"Agent"})", R"({"kind":"unknown","name":"Agent"})"},
      {R"(["glob","*.json"])", R"({"kind":"glob","pattern":"*.json"})"},
      {R"(["editFile","notes.txt"])",
       "error: invalid length 1, expected struct variant ToolCall::EditFile with 3 elements"},
      {R"(["exec"])", "error: invalid length 0, expected struct variant ToolCall::Exec with 1 element"},
      {R"(["todo"])", R"({"kind":"todo","items":[]})"},
      {R"([])", "error: missing field `kind`"},
      {R"({"command":"x"})", "error: missing field `kind`"},
      {R"({"kind":5})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"("exec")", "error: invalid type: string \"exec\", expected internally tagged enum ToolCall"},
      {R"({"kind":"exec","kind":"glob","command":"x"})", "error: duplicate field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ToolCall>(c.input), c.expected) << c.input;
}

TEST(ToolCallForm, UnknownKindsListTheTwelveAndNeverFallBack) {
  // `Exec` differs from a real kind only in case. The `command` beside it is valid, so the kind
  // alone causes the error.
  for (std::string_view kind : {"Exec", "shell"}) {
    std::string text = std::string(R"({"kind":")") + std::string(kind) + R"(","command":"npm test"})";
    EXPECT_EQ(round_trip<ToolCall>(text),
              "error: unknown variant `" + std::string(kind) + "`, expected " + std::string(twelve_kinds));
  }
}

TEST(ToolDiffForm, ReadsWritesAndRefusesBadCounts) {
  // `oldText` may be absent from an object, but an array must fill its position, so null stands in
  // for it there.
  const FormCase diffs[] = {
      {R"({"path":"notes.txt","newText":"after"})", R"({"path":"notes.txt","newText":"after"})"},
      {R"({"newText":"after","oldText":"b","path":"p"})", R"({"path":"p","oldText":"b","newText":"after"})"},
      {R"({"path":"notes.txt"})", "error: missing field `newText`"},
      {R"(["p",null,"n"])", R"({"path":"p","newText":"n"})"},
      {R"(["p"])", "error: invalid length 1, expected struct ToolDiff with 3 elements"},
  };
  for (const auto& c : diffs) EXPECT_EQ(round_trip<ToolDiff>(c.input), c.expected) << c.input;
  // -1 is an integer outside the range and so an invalid value, while 3.0 is refused for its type
  // although it is whole.
  const FormCase stats[] = {
      {R"([{"path":"a","additions":0,"deletions":2},["b",1,0]])",
       R"([{"path":"a","additions":0,"deletions":2},{"path":"b","additions":1,"deletions":0}])"},
      {R"([{"path":"a","additions":-1,"deletions":2}])",
       "error: invalid value: integer `-1`, expected u64"},
      {R"([{"path":"a","additions":3.0,"deletions":2}])",
       "error: invalid type: floating point `3.0`, expected u64"},
      {R"({"path":"a"})", "error: invalid type: map, expected a sequence"},
      {R"([["a",1]])", "error: invalid length 2, expected struct ToolDiffStat with 3 elements"},
  };
  for (const auto& c : stats) EXPECT_EQ(round_trip<std::vector<ToolDiffStat>>(c.input), c.expected) << c.input;
}

TEST(ToolCall, SubagentLaunchesAreTheAgentToolsOnly) {
  struct Case {
    ToolCall call;
    bool launch;
  };
  // The name must be `Agent` alone or be followed by a colon, and case counts. The Exec row
  // carries the word as a command, which does not make it a launch.
  const Case cases[] = {
      {tool::Mcp{"s", "Agent", std::nullopt}, true},
      {tool::Mcp{"s", "Agent: explore", std::nullopt}, true},
      {tool::Mcp{"s", "agent", std::nullopt}, false},
      {tool::Mcp{"s", "AgentX", std::nullopt}, false},
      {tool::Unknown{"Agent", std::nullopt}, true},
      {tool::Unknown{"Agent: x", std::nullopt}, true},
      {tool::Exec{"Agent"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_subagent(c.call), c.launch) << json::write(c.call);
}

TEST(ToolCall, SubagentModelKeepsTrimmedHintsInOrder) {
  // The empty `modelId` and the numeric `model_id` must be dropped, and " opus " trimmed. `model`
  // is written before `subagent_type` although the input has them the other way round.
  auto input = json::parse(R"({"subagent_type":"explorer","modelId":"","model":" opus ","model_id":7})");
  ASSERT_TRUE(input);
  auto hints = subagent_model(tool::Unknown{"Agent", *input});
  ASSERT_TRUE(hints);
  EXPECT_EQ(json::write(*hints), R"({"model":"opus","subagent_type":"explorer"})");
  // A hint that is blank after trimming counts as none, and with no hints left the result is empty
  // rather than an empty object.
  EXPECT_FALSE(subagent_model(tool::Unknown{"Agent", *json::parse(R"({"model":"  "})")}));
  EXPECT_FALSE(subagent_model(tool::Unknown{"Bash", *input}));
  EXPECT_FALSE(subagent_model(tool::Unknown{"Agent", std::nullopt}));
}

TEST(ToolDiffStat, CountsLinesOfAMinimalLineDiff) {
  struct Case {
    std::optional<std::string> old_text;
    std::string new_text;
    std::uint64_t additions, deletions;
  };
  // A final newline ends a line and does not start another, so "a\nb" and "a\nb\n" both count two
  // lines; yet a line with its newline differs from one without, which gives 1 and 1. In the a, b,
  // c, d row the lines a, c and d are shared, so 6 - 3 = 3 are added and 4 - 3 = 1 is deleted.
  const Case cases[] = {
      {std::nullopt, "a\nb\n", 2, 0},
      {std::nullopt, "a\nb", 2, 0},
      {std::nullopt, "", 0, 0},
      {"a\nb\n", "a\nc\n", 1, 1},
      {"a\nb", "a\nb\n", 1, 1},
      {"same\ntext\n", "same\ntext\n", 0, 0},
      {"", "one\n", 1, 0},
      {"a\nb\nc\nd\n", "a\nx\nc\ny\nd\nz\n", 3, 1},
      {"x\ny\nz\n", "", 0, 3},
      {"a\nb\nc\n", "c\nb\na\n", 2, 2},
  };
  for (const auto& c : cases) {
    auto stat = diff_stat_from_diff(ToolDiff{"f", c.old_text, c.new_text});
    EXPECT_EQ(stat.path, "f");
    EXPECT_EQ(stat.additions, c.additions) << c.new_text;
    EXPECT_EQ(stat.deletions, c.deletions) << c.new_text;
  }
}

}  // namespace
}  // namespace tessarin::doc
