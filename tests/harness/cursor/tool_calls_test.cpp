// Cursor's tool frames as agent events: the tool-type table with its key
// fallbacks, and the events of start and end frames (subagent tasks, nested
// traffic). Cases compare the events' JSON forms.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "harness/cursor/tool_calls.hpp"

namespace tessarin::harness::cursor {
namespace {

// There is no check for a failed parse here, so a table text has to be valid JSON. The text "null"
// is valid and gives a JSON null, which the tables use for a tool without arguments.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Turns a tool name and its arguments into a call through tool_call_from_sdk. Names match by exact
// case: "shell" becomes an exec call, while "Shell" falls through to the unknown kind and keeps
// its own name and input.
TEST(CursorToolCalls, ToolTypesAndTheirKeys) {
  // The arguments are JSON text that the loop parses, and the expected call is the exact text the
  // writer must give.
  struct Case {
    std::string name;
    std::string args;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"shell", R"({"command":"ls -la"})", R"({"kind":"exec","command":"ls -la"})"},
      {"shell", R"({"command":["ls"]})", R"({"kind":"exec","command":""})"},
      {"read", R"({"filePath":"a.txt","path":7})", R"({"kind":"readFile","path":"a.txt"})"},
      {"write", R"({"file_path":"b.txt","content":"x"})", R"({"kind":"writeFile","path":"b.txt"})"},
      {"edit", R"({"path":"c.txt","old_string":"a"})", R"({"kind":"editFile","path":"c.txt"})"},
      {"delete", R"({"path":"d.txt"})", R"({"kind":"unknown","name":"Delete: d.txt","input":{"path":"d.txt"}})"},
      {"delete", "null", R"({"kind":"unknown","name":"Delete: "})"},
      {"grep", R"({"query":"needle","directory":"src"})", R"({"kind":"search","pattern":"needle","path":"src"})"},
      {"grep", R"({"pattern":"p"})", R"({"kind":"search","pattern":"p"})"},
      {"glob", R"({"globPattern":"*.cpp"})", R"({"kind":"glob","pattern":"*.cpp"})"},
      {"webFetch", R"({"url":"https://example.com","prompt":"x"})",
       R"({"kind":"webFetch","url":"https://example.com"})"},
      {"webSearch", R"({"search":"weather"})", R"({"kind":"webSearch","query":"weather"})"},
      {"mcp", R"({"server":3,"serverName":"srv","toolName":"t","args":null,"input":{"a":1}})",
       R"({"kind":"mcp","server":"srv","tool":"t","input":null})"},
      {"mcp", R"({"server":"s","tool":"t","input":{"a":1}})",
       R"({"kind":"mcp","server":"s","tool":"t","input":{"a":1}})"},
      {"mcp", R"({})", R"({"kind":"mcp","server":"","tool":"","input":null})"},
      {"task", R"({"description":"","prompt":"do it"})",
       R"({"kind":"unknown","name":"Agent","input":{"description":"","prompt":"do it"}})"},
      {"task", R"({"description":"Explore"})",
       R"({"kind":"unknown","name":"Agent: Explore","input":{"description":"Explore"}})"},
      {"task", R"({"prompt":"look"})", R"({"kind":"unknown","name":"Agent: look","input":{"prompt":"look"}})"},
      {"Shell", R"([1])", R"({"kind":"unknown","name":"Shell","input":[1]})"},
      {"tool", "null", R"({"kind":"unknown","name":"tool"})"},
      {"updateTodos",
       R"({"todos":[{"content":"a","completed":true},{"text":"b","status":"in_progress"},5],"items":[{"content":"no"}]})",
       R"({"kind":"todo","items":[{"text":"a","done":true},{"text":"b","done":false,"status":"inProgress"},{"text":"","done":false}]})"},
      {"updateTodos", R"({"todos":{"content":"x"},"items":[{"content":"no"}]})", R"({"kind":"todo","items":[]})"},
      {"updateTodos", R"({"items":[{"content":"y","status":"done"}]})",
       R"({"kind":"todo","items":[{"text":"y","done":true}]})"},
      {"updateTodos", R"({"items":"no"})", R"({"kind":"todo","items":[]})"},
  };
  // Comparing written text instead of values also pins the key order and which keys are left out,
  // such as the "path" of a search without a folder.
  for (const auto& c : cases)
    EXPECT_EQ(json::write(tool_call_from_sdk(c.name, parse(c.args))), c.call) << c.name << " " << c.args;
}

// Feeds whole frames to tool_frame_events and checks the full list of events, so an extra, missing
// or reordered event fails the case.
TEST(CursorToolCalls, FrameEvents) {
  struct Case {
    std::string name;
    std::string frame;
    std::vector<std::string> events;
  };
  // Shared by the start and end cases, because an end frame has to repeat the same call its start
  // gave.
  const std::string read_call = R"({"kind":"readFile","path":"a"})";
  // An end frame gives the call again and then its result. Missing fields get defaults: no id
  // becomes "" and no name becomes "tool". Only a text prompt opens a subagent: with "prompt":5
  // and "description":"d" the call is named "Agent: d", yet no userMessage follows. A frame with
  // "parent":"k" has its events wrapped under k, and the end of a nested task adds no "done"
  // event, unlike the end of a top-level one.
  const std::vector<Case> cases = {
      {"a plain start", R"({"ev":"tool","phase":"start","id":"t1","name":"read","args":{"path":"a"}})",
       {R"({"type":"toolCall","id":"t1","call":)" + read_call + "}"}},
      {"a failed end repeats the call and adds the result",
       R"({"ev":"tool","phase":"end","id":"t1","name":"read","args":{"path":"a"},"error":true})",
       {R"({"type":"toolCall","id":"t1","call":)" + read_call + "}",
        R"({"type":"toolResult","id":"t1","isError":true})"}},
      {"an unnamed tool without args", R"({"ev":"tool","phase":"start"})",
       {R"({"type":"toolCall","id":"","call":{"kind":"unknown","name":"tool"}})"}},
      {"an unknown phase gives nothing", R"({"ev":"tool","phase":"delta","id":"t1","name":"read"})", {}},
      {"a top-level task opens its subagent with the prompt",
       R"({"ev":"tool","phase":"start","id":"k","name":"task","args":{"description":"","prompt":"dig"}})",
       {R"({"type":"toolCall","id":"k","call":{"kind":"unknown","name":"Agent","input":{"description":"","prompt":"dig"}}})",
        R"({"type":"subagent","parentToolUseId":"k","event":{"type":"userMessage","text":"dig"}})"}},
      {"a blank prompt opens nothing and a non-text prompt hides the description",
       R"({"ev":"tool","phase":"start","id":"k","name":"task","args":{"prompt":5,"description":"d"}})",
       {R"({"type":"toolCall","id":"k","call":{"kind":"unknown","name":"Agent: d","input":{"prompt":5,"description":"d"}}})"}},
      {"a top-level task's end closes its subagent",
       R"({"ev":"tool","phase":"end","id":"k","name":"task","args":null,"error":false})",
       {R"({"type":"toolCall","id":"k","call":{"kind":"unknown","name":"Agent"}})",
        R"({"type":"toolResult","id":"k","isError":false})",
        R"({"type":"subagent","parentToolUseId":"k","event":{"type":"done","status":"completed","result":null,"error":null,"sessionId":null}})"}},
      {"nested traffic is wrapped and a nested task closes nothing",
       R"({"ev":"tool","phase":"end","id":"n","name":"task","args":{"prompt":"p"},"error":true,"parent":"k"})",
       {R"({"type":"subagent","parentToolUseId":"k","event":{"type":"toolCall","id":"n","call":{"kind":"unknown","name":"Agent: p","input":{"prompt":"p"}}}})",
        R"({"type":"subagent","parentToolUseId":"k","event":{"type":"toolResult","id":"n","isError":true}})"}},
  };
  for (const auto& c : cases) {
    // Collected per case, so that a mismatch prints both complete lists next to the case name.
    std::vector<std::string> got;
    for (const auto& e : tool_frame_events(parse(c.frame))) got.push_back(json::write(e));
    EXPECT_EQ(got, c.events) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::harness::cursor
