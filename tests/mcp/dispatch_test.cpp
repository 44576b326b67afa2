// The dispatcher's answers to each MCP method, the tools each environment
// offers, and the shaping of a tool's outcome into a tool result.
#include <atomic>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "mcp/jsonrpc/dispatch.hpp"
#include "mcp/jsonrpc/instructions.hpp"
#include "mcp/jsonrpc/responses.hpp"
#include "mcp/jsonrpc/visibility.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::mcp::jsonrpc {
namespace {

// Feeds MCP requests to the dispatcher in process and compares its answers as serialized JSON, so
// member order counts as much as content. The fixture builds the tools over an engine link whose
// connector refuses every dial, and its answer helper turns JSON text into a call and the reply
// back into text. The remaining tests need no runtime: they call the visibility and tool result
// functions directly and check whole lists or whole documents. The parse helper dereferences its
// result unchecked, so each text handed to it must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Runs the dispatcher's coroutines on the simulated runtime. The connector made in tools()
// captures this fixture, so the fixture must outlive each link that can still dial.
struct McpDispatch : test::SimulatedRuntime {
  // Counts connection attempts, so that a test can show that an answer was made without asking for
  // the engine.
  std::atomic<int> dials{0};

  // Builds tools for one environment: chat_id is the chat spoken for, or nullopt for none, and
  // vars are the environment variables, none by default. Both are moved from, so neither may be
  // read again below its move.
  std::shared_ptr<McpTools> tools(std::optional<std::string> chat_id, std::map<std::string, std::string> vars = {}) {
    BridgeSettings settings{"/nowhere", std::move(chat_id), std::nullopt, 1};
    auto link = std::make_shared<EngineLink>(
        std::move(settings),
        [this]() -> rt::Awaitable<rpc::RpcResult<std::shared_ptr<rpc::Client>>> {
          // Counted before the refusal, so a dial shows up although no connection is ever made.
          ++dials;
          co_return rpc::rpc_fail(rpc::RpcError::transport("Connection refused"));
        },
        clock);
    return std::make_shared<McpTools>(std::move(link), env::Environment::from(std::move(vars)));
  }
  // Takes id and params as JSON text, so a string id needs its own quotes, as in R"("p")". The
  // coroutine refers to method, id and params by reference, which is why its handle is finished
  // before this function returns.
  std::string answer(std::shared_ptr<McpTools> t, std::string method, std::string_view id, std::string_view params) {
    auto handle = start([&, t]() -> rt::Awaitable<json::Value> {
      co_return co_await dispatch(t, method, parse(id), parse(params));
    });
    auto response = finish(handle);
    // A failed run becomes text that is not JSON, so it can match no expected reply and its
    // message appears in the test's output.
    return response ? json::write(*response) : "failed: " + response.error().message();
  }
};

// An id comes back unchanged whatever its JSON type: number, string, object or null. An unknown
// method gives -32601, while a tools/call with a missing, non-string or unlisted name gives
// -32602.
TEST_F(McpDispatch, AnswersTheMcpMethods) {
  auto t = tools(std::nullopt);
  struct Case {
    std::string method, id, params, expect;
  };
  // These tools speak for no chat, so show_visual and list_pull_requests count as unknown here
  // although a chat is offered both. Method names match by exact case: "tools/Call" is not
  // "tools/call".
  const std::vector<Case> cases = {
      {"ping", "1", "null", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping", R"({"k":[1]})", R"({"anything":true})", R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {"prompts/list", R"("p")", "null", R"({"jsonrpc":"2.0","id":"p","result":{"prompts":[]}})"},
      {"resources/list", "null", "{}", R"({"jsonrpc":"2.0","id":null,"result":{"resources":[]}})"},
      {"tools/Call", "2", "{}", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown method: tools/Call"}})"},
      {"notifications/initialized", "3", "null",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: notifications/initialized"}})"},
      {"tools/call", "4", R"({"arguments":{}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {"tools/call", "5", R"({"name":7})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {"tools/call", "6", "[]", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {"tools/call", "7", R"({"name":"show_visual"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool: show_visual"}})"},
      {"tools/call", "8", R"({"name":"list_pull_requests"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"unknown tool: list_pull_requests"}})"},
      {"tools/call", "9", R"({"name":"s__t"})", R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"unknown tool: s__t"}})"},
      // A listed tool whose arguments do not read: a tool error, not a JSON-RPC one.
      {"tools/call", "11", R"({"name":"wait_for_turn","arguments":[1]})",
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"invalid arguments: invalid type: integer `1`, expected a string"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    // Several cases share a method, so the trace names the parameters too.
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(answer(t, c.method, c.id, c.params), c.expect);
  }
  // None of the cases may reach for the engine. Even wait_for_turn, which is listed, must refuse
  // its arguments before it dials.
  EXPECT_EQ(dials.load(), 0);
}

// A version the server supports is echoed and anything else gets 2025-06-18. That covers a future
// date, a number in place of a string, null parameters, and a supported date with a trailing
// space, since the match is exact.
TEST_F(McpDispatch, InitializeAnswersASupportedVersionElseTheNewest) {
  auto t = tools(std::nullopt);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"}, {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"}, {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},     {"null", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26 "})", "2025-06-18"},
  };
  for (const auto& [params, version] : cases) {
    SCOPED_TRACE(params);
    // The reply is written out and parsed again, so the checks read what a client would receive.
    auto response = parse(answer(t, "initialize", "1", params));
    const json::Value& result = *response.find("result");
    EXPECT_EQ(result.find("protocolVersion")->as_string(), version);
    EXPECT_EQ(json::write(*result.find("capabilities")), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(json::write(*result.find("serverInfo")), R"({"name":"tessarin","version":"0.4.0"})");
    EXPECT_EQ(result.find("instructions")->as_string(), server_instructions);
    // The keys are gathered in document order and compared as a vector, so an added, missing or
    // moved member fails.
    std::vector<std::string> keys;
    for (auto& m : result.as_object().entries) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
  }
}

// Pins the shape of the text, so an edit to the instructions has to update these numbers too. The
// size is in bytes, not characters: the × in "1440×900" takes two in UTF-8.
TEST(McpInstructions, AreNineParagraphsOf5858Bytes) {
  EXPECT_EQ(server_instructions.size(), 5858u);
  // Starts at one because n blank lines separate n + 1 paragraphs: nine paragraphs mean eight
  // separators.
  std::size_t paragraphs = 1;
  // Steps over both newlines of a match, so a run of three is not counted as two separators.
  for (std::size_t at = 0; (at = server_instructions.find("\n\n", at)) != std::string_view::npos; at += 2) ++paragraphs;
  EXPECT_EQ(paragraphs, 9u);
  // Eight separators of two newlines make 16, so this also shows that no paragraph holds a line
  // break and that the text does not end in one.
  EXPECT_EQ(std::count(server_instructions.begin(), server_instructions.end(), '\n'), 16);
  EXPECT_NE(server_instructions.find("1440×900"), std::string_view::npos);
  EXPECT_TRUE(server_instructions.starts_with("Tessarin runs coding agents"));
  EXPECT_TRUE(server_instructions.ends_with("seeing a device."));
}

// Keeps the order of the tools, so comparing the result checks order as well as membership. The
// names are copied into strings and stay valid once a temporary tool list is gone.
std::vector<std::string> names_of(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (auto& t : tools) out.emplace_back(t.name);
  return out;
}

// Builds each expected list from the one before it: 33 tools without a chat, 39 with one (three
// for pull requests, two for pages, one visual), and 41 in an automation run.
TEST(McpVisibility, EachEnvironmentOffersItsTools) {
  const std::vector<std::string> chat_and_devices = {
      "whoami",        "list_devices", "list_projects",  "list_harnesses",   "list_models",  "list_chats",
      "get_chat",      "create_chat",  "read_chat",      "send_message",     "wait_for_turn", "interrupt_chat",
      "respond_to_input", "archive_chat", "create_chats", "send_messages", "desktop", "design_open",
      "design_screenshot", "design_console", "design_selection", "simulator_list", "simulator_open",
      "simulator_screenshot", "simulator_close", "list_automations", "get_automation",
      "list_automation_runs", "run_automation", "create_automation", "update_automation", "update_automation_memory",
      "mesh"};
  auto with_pull_requests = chat_and_devices;
  // These go at the very end, after mesh; the insertions below go in the middle.
  for (auto n : {"link_pull_request", "unlink_pull_request", "list_pull_requests"}) with_pull_requests.push_back(n);
  // A chat's own page tools, after the design tools.
  const auto after_designs = std::find(with_pull_requests.begin(), with_pull_requests.end(), "design_selection") + 1;
  // An insertion invalidates iterators into the vector, so the next position is searched for
  // afresh instead of being worked out from this one.
  with_pull_requests.insert(after_designs, {"show_html", "html_preview"});
  // The chat's visual tool, before desktop.
  with_pull_requests.insert(std::find(with_pull_requests.begin(), with_pull_requests.end(), "desktop"), "show_visual");
  // An automation run's chat: its result and its next run, after the memory notes.
  auto automation_run = with_pull_requests;
  // Points just past the named tool. The name has to be in the list, because one past end() is no
  // position.
  const auto after_memory =
      std::find(automation_run.begin(), automation_run.end(), "update_automation_memory") + 1;
  automation_run.insert(after_memory, {"report_result", "reschedule_automation"});
  struct Case {
    std::optional<std::string> chat_id;
    std::map<std::string, std::string> vars;
    std::vector<std::string> expect;
  };
  // The run variable counts only together with a chat id, and only when it is not empty. Its
  // content is not read as text: the single byte \xff, which is not valid UTF-8, still marks a
  // run.
  const std::vector<Case> cases = {
      {std::nullopt, {}, chat_and_devices},
      {std::nullopt, {{"TESSARIN_AUTOMATION_RUN", "run-1"}}, chat_and_devices},
      {"c1", {}, with_pull_requests},
      {"c1", {{"TESSARIN_AUTOMATION_RUN", ""}}, with_pull_requests},
      {"c1", {{"TESSARIN_AUTOMATION_RUN", "\xff"}}, automation_run},
      {"c1", {{"TESSARIN_AUTOMATION_RUN", "run-1"}}, automation_run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat_id.value_or("(no chat)") + " " + std::to_string(c.vars.size()));
    auto env = env::Environment::from(c.vars);
    EXPECT_EQ(names_of(visible_tools(c.chat_id, env)), c.expect);
  }
  // The check by name has to agree with the lists above, and it takes a name exactly: a capital
  // letter or a trailing space makes it unknown.
  auto none = env::Environment::from({});
  EXPECT_FALSE(is_visible_tool(std::nullopt, none, "show_html"));
  EXPECT_FALSE(is_visible_tool(std::nullopt, none, "show_visual"));
  EXPECT_FALSE(is_visible_tool(std::nullopt, none, "link_pull_request"));
  EXPECT_TRUE(is_visible_tool("c1", none, "link_pull_request"));
  EXPECT_FALSE(is_visible_tool("c1", none, "Link_pull_request"));
  EXPECT_FALSE(is_visible_tool("c1", none, "link_pull_request "));
  EXPECT_TRUE(is_visible_tool(std::nullopt, none, "mesh"));
}

// Uses a chat's environment, so the entries checked include the tools that only a chat is offered.
TEST(McpVisibility, ListEntriesHaveExactlyNameDescriptionAndSchema) {
  auto list = tool_list_json(visible_tools("c1", env::Environment::from({})));
  ASSERT_TRUE(list.is_array());
  for (const auto& entry : list.as_array()) {
    std::vector<std::string> keys;
    for (auto& m : entry.as_object().entries) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
  }
}

// The members _mcpImage and _mcpText steer the content blocks and are taken out of
// structuredContent, even when malformed. The text block is the rest of the value, indented by two
// spaces, unless _mcpText supplies a string.
TEST(McpToolResult, ShapesValuesAndMarkers) {
  struct Case {
    std::string name;
    std::string value;
    std::string expect;
  };
  // Taking a marker out moves the last member into its place: x, _mcpText, y, z becomes x, z, y,
  // in the text block and in structuredContent alike. An image without a mimeType gets image/png,
  // and one without string data adds no block. A value that is not an object is wrapped as
  // {"result": value}, and a string's text block has no quotes.
  const std::vector<Case> cases = {
      {"image between members", R"({"a":1,"_mcpImage":{"data":"D"},"b":2})",
       R"({"content":[{"type":"text","text":"{\n  \"a\": 1,\n  \"b\": 2\n}"},{"type":"image","data":"D","mimeType":"image/png"}],"structuredContent":{"a":1,"b":2},"isError":false})"},
      {"image first: the last member takes its place", R"({"_mcpImage":{"data":"D","mimeType":"image/jpeg"},"a":1,"b":2})",
       R"({"content":[{"type":"text","text":"{\n  \"b\": 2,\n  \"a\": 1\n}"},{"type":"image","data":"D","mimeType":"image/jpeg"}],"structuredContent":{"b":2,"a":1},"isError":false})"},
      {"text marker", R"({"x":1,"_mcpText":"done","y":2,"z":3})",
       R"({"content":[{"type":"text","text":"done"}],"structuredContent":{"x":1,"z":3,"y":2},"isError":false})"},
      {"text marker with one member", R"({"_mcpText":"done","id":"i"})",
       R"({"content":[{"type":"text","text":"done"}],"structuredContent":{"id":"i"},"isError":false})"},
      {"text marker not a string", R"({"_mcpText":5,"k":"v"})",
       R"({"content":[{"type":"text","text":"{\n  \"k\": \"v\"\n}"}],"structuredContent":{"k":"v"},"isError":false})"},
      {"malformed image", R"({"_mcpImage":{"mimeType":"image/png"},"k":1})",
       R"({"content":[{"type":"text","text":"{\n  \"k\": 1\n}"}],"structuredContent":{"k":1},"isError":false})"},
      {"image data not a string", R"({"k":1,"_mcpImage":{"data":7}})",
       R"({"content":[{"type":"text","text":"{\n  \"k\": 1\n}"}],"structuredContent":{"k":1},"isError":false})"},
      {"string", R"("ok")", R"({"content":[{"type":"text","text":"ok"}],"structuredContent":{"result":"ok"},"isError":false})"},
      {"number", "5", R"({"content":[{"type":"text","text":"5"}],"structuredContent":{"result":5},"isError":false})"},
      {"array", "[1,2]",
       R"({"content":[{"type":"text","text":"[\n  1,\n  2\n]"}],"structuredContent":{"result":[1,2]},"isError":false})"},
      {"empty object", "{}", R"({"content":[{"type":"text","text":"{}"}],"structuredContent":{},"isError":false})"},
      {"nested and not ASCII", R"({"a":{"b":[],"c":{}},"t":"é"})",
       R"({"content":[{"type":"text","text":"{\n  \"a\": {\n    \"b\": [],\n    \"c\": {}\n  },\n  \"t\": \"é\"\n}"}],"structuredContent":{"a":{"b":[],"c":{}},"t":"é"},"isError":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is written compactly, so the line breaks of the indented text appear as the two
    // characters \n inside a JSON string, just as the raw literals spell them.
    EXPECT_EQ(json::write(tool_result(parse(c.value))), c.expect);
  }
}

// A failure has isError true and no structuredContent member at all, unlike a success, which
// always carries one in the cases above.
TEST(McpToolResult, AFailureReadsAsItsMessageAndCauses) {
  EXPECT_EQ(json::write(tool_result(fail("M"))), R"({"content":[{"type":"text","text":"M"}],"isError":true})");
  // Each context goes in front of what is there: "second", then "first: second", then "outer:
  // first: second".
  Error chained = Error("second").context("first").context("outer");
  EXPECT_EQ(json::write(tool_result(std::unexpected(chained))),
            R"({"content":[{"type":"text","text":"outer: first: second"}],"isError":true})");
}

// Removal fills the gap with the last member instead of shifting the rest. Taking b from a, b, c,
// d moves d into second place and leaves a, d, c.
TEST(McpToolResult, TakingAMemberMovesTheLastIntoItsPlace) {
  auto v = parse(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_EQ(json::write(*take_member(v, "b")), "2");
  EXPECT_EQ(json::write(v), R"({"a":1,"d":4,"c":3})");
  EXPECT_FALSE(take_member(v, "zz"));
  // By now c is the last member, so taking it moves nothing.
  auto last = take_member(v, "c");
  EXPECT_EQ(json::write(v), R"({"a":1,"d":4})");
  // Members are looked up in objects only: "0" does not index into an array, and the answer is
  // empty.
  auto array = parse("[1]");
  EXPECT_FALSE(take_member(array, "0"));
}

}  // namespace
}  // namespace tessarin::mcp::jsonrpc
