// The tool catalogue: its order, the schema conventions every entry keeps,
// the desktop entry's counts, the tools/list of each environment byte for
// byte against the golden fixtures, and each tool as one checked row.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "mcp/catalogue/builders.hpp"
#include "mcp/catalogue/families.hpp"
#include "mcp/jsonrpc/visibility.hpp"

namespace tessarin::mcp::catalogue {
namespace {

// Reads the file as it is, with no parsing, so comparisons are byte for byte. A file that cannot
// be opened yields an empty string, which shows up as a mismatch in the test and not as an error
// here.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(MCP_FIXTURES) + "/" + std::string(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the text of a tools/list result for one chat id and one set of variables. The variables
// come from the map, so the settings of the machine running the test play no part. The newline
// matches the one that ends each fixture.
std::string listing(std::optional<std::string> chat_id, std::map<std::string, std::string> vars = {}) {
  json::Object result;
  result.set("tools", jsonrpc::tool_list_json(jsonrpc::visible_tools(chat_id, env::Environment::from(vars))));
  return json::write(result) + "\n";
}

// Returns a reference into `tools`, so the vector must outlive its use; that is why tests keep the
// definitions in a local variable first. An unknown name throws, which gtest reports as a failure
// of the running test.
const ToolDefinition& entry(const std::vector<ToolDefinition>& tools, std::string_view name) {
  for (auto& t : tools)
    if (t.name == name) return t;
  throw std::runtime_error("no entry " + std::string(name));
}

TEST(McpCatalogue, ToolsListMatchesTheFixturesOfEachEnvironment) {
  EXPECT_EQ(listing(std::nullopt), fixture("tools_list_no_chat.json"));
  // The automation variable changes nothing without a chat: the same fixture is expected as in the
  // line above.
  EXPECT_EQ(listing(std::nullopt, {{"TESSARIN_AUTOMATION_RUN", "1"}}), fixture("tools_list_no_chat.json"));
  EXPECT_EQ(listing("c1"), fixture("tools_list_chat.json"));
  // An automation run's chat also gets report_result and reschedule_automation.
  EXPECT_EQ(listing("c1", {{"TESSARIN_AUTOMATION_RUN", "1"}}), fixture("tools_list_automation_run.json"));
}

TEST(McpCatalogue, EntriesComeInCatalogueOrderWithDistinctNames) {
  std::vector<std::string> names;
  for (auto& t : definitions()) names.emplace_back(t.name);
  const std::vector<std::string> expect = {
      "whoami",       "list_devices",  "list_projects",     "list_harnesses",     "list_models",
      "list_chats",   "get_chat",      "create_chat",       "read_chat",          "send_message",
      "wait_for_turn", "interrupt_chat", "respond_to_input", "archive_chat",       "create_chats",
      "send_messages", "show_visual", "desktop",      "design_open",       "design_screenshot",  "design_console",
      "design_selection", "show_html", "html_preview",      "simulator_list", "simulator_open", "simulator_screenshot",
      "simulator_close", "list_automations",  "get_automation",     "list_automation_runs",
      "run_automation", "create_automation", "update_automation", "update_automation_memory", "report_result",
      "reschedule_automation", "mesh", "link_pull_request",  "unlink_pull_request", "list_pull_requests"};
  // Comparing the full list checks order and distinctness together, since a repeated name would
  // make it differ. A new tool has to be added to `expect` at its place in the catalogue.
  EXPECT_EQ(names, expect);
}

// Every schema keeps the published key order: "type", "properties",
// ["required"] at the top; "type" first and "description" last in a property.
void expect_conventions(const json::Value& schema, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_TRUE(schema.is_object());
  const auto& top = schema.as_object().entries;
  // Must be an ASSERT: the lines below index the first two entries, and going on with fewer would
  // read past the end.
  ASSERT_GE(top.size(), 2u);
  EXPECT_EQ(top[0].key, "type");
  EXPECT_EQ(top[0].value, json::Value("object"));
  EXPECT_EQ(top[1].key, "properties");
  // "required" is either left out or lists at least one name; an empty list is refused.
  if (top.size() == 3) {
    EXPECT_EQ(top[2].key, "required");
    EXPECT_FALSE(top[2].value.as_array().empty());
  }
  EXPECT_LE(top.size(), 3u);
  for (const auto& property : top[1].value.as_object().entries) {
    const auto& keys = property.value.as_object().entries;
    EXPECT_EQ(keys.front().key, "type") << property.key;
    // Looks at all keys but the last, so "description" can only be the last one. A property
    // without a description passes too. Writing `i + 1 < size` avoids the wrap-around that `size -
    // 1` would have on an empty list.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) EXPECT_NE(keys[i].key, "description") << property.key;
    // Array items that are object schemas with their own properties must keep the same rules, so
    // the check descends and extends the path shown in the trace. Items without "properties", such
    // as a bare {"type":"object"}, are skipped.
    if (const json::Value* items = property.value.find("items"); items && items->find("properties"))
      expect_conventions(*items, where + "." + property.key);
  }
}

TEST(McpCatalogue, EverySchemaKeepsTheConventions) {
  for (auto& t : definitions()) expect_conventions(t.input_schema, std::string(t.name));
}

TEST(McpCatalogue, SharedBuildersAndSmallSchemas) {
  auto tools = definitions();
  // A tool without arguments still has an empty "properties" object, and "required" is absent when
  // nothing is mandatory, as with the optional `device` of list_projects.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"whoami", R"({"type":"object","properties":{}})"},
      {"list_devices", R"({"type":"object","properties":{}})"},
      {"mesh", R"({"type":"object","properties":{}})"},
      {"list_pull_requests", R"({"type":"object","properties":{}})"},
      {"get_chat",
       R"({"type":"object","properties":{"chat":{"type":"string","description":"Chat id, unique id prefix, or exact title."}},"required":["chat"]})"},
      {"interrupt_chat",
       R"({"type":"object","properties":{"chat":{"type":"string","description":"Chat id, unique id prefix, or exact title."}},"required":["chat"]})"},
      {"link_pull_request",
       R"({"type":"object","properties":{"url":{"type":"string","description":"The GitHub pull request URL."}},"required":["url"]})"},
      {"unlink_pull_request",
       R"({"type":"object","properties":{"url":{"type":"string","description":"The GitHub pull request URL."}},"required":["url"]})"},
      {"list_projects",
       R"({"type":"object","properties":{"device":{"type":"string","description":"Host device: id, unique id prefix, or exact name (see `mesh`). Omit for the local engine."}}})"},
  };
  for (const auto& [name, schema] : cases) EXPECT_EQ(json::write(entry(tools, name).input_schema), schema) << name;
  EXPECT_EQ(json::write(chat_tool_schema()), json::write(entry(tools, "get_chat").input_schema));
  // An empty list as the second argument adds no key, but an empty description is still written
  // out.
  EXPECT_EQ(json::write(property("string", {}, "")), R"({"type":"string","description":""})");
}

TEST(McpCatalogue, BatchItemsAreWholeCopiesOfTheSingleSchemas) {
  auto tools = definitions();
  for (auto [batch, single] : {std::pair{"create_chats", "create_chat"}, std::pair{"send_messages", "send_message"}}) {
    const json::Value& requests = *entry(tools, batch).input_schema.find("properties")->find("requests");
    // The items of a batch must equal the single tool's whole schema, so an argument added to the
    // single tool has to appear in its batch tool as well.
    EXPECT_EQ(*requests.find("items"), entry(tools, single).input_schema) << batch;
    EXPECT_EQ(json::write(*requests.find("minItems")), "1");
    EXPECT_EQ(json::write(*requests.find("maxItems")), "32");
    EXPECT_EQ(json::write(*entry(tools, batch).input_schema.find("required")), R"(["requests"])");
  }
  // No argument of create_chat is mandatory by its schema, so the key is missing altogether.
  EXPECT_FALSE(entry(tools, "create_chat").input_schema.find("required"));
  // Two builds share nothing: changing one leaves the other as built.
  auto other = definitions();
  // Overwrites "requests" in the first build only. If the two builds shared any part of that
  // schema, the change would show in `other` as well, and the checks below would fail.
  for (auto& t : tools)
    if (t.name == "create_chats") t.input_schema.as_object().find("properties")->as_object().set("requests", "changed");
  EXPECT_NE(entry(tools, "create_chats").input_schema, entry(other, "create_chats").input_schema);
  EXPECT_EQ(json::write(*entry(other, "create_chats").input_schema.find("properties")->find("requests")->find("items")),
            json::write(entry(other, "create_chat").input_schema));
}

TEST(McpCatalogue, TheDesktopEntryHasItsCountsAndForms) {
  auto tools = definitions();
  const ToolDefinition& desktop = entry(tools, "desktop");
  // Counts characters, not bytes, so a multi-byte character counts as one. This figure and the
  // newline count below pin the text, and an edit of the description normally means updating them.
  EXPECT_EQ(text::char_count(desktop.description), 3464u);
  EXPECT_TRUE(desktop.description.ends_with("say so and stop."));
  EXPECT_EQ(std::count(desktop.description.begin(), desktop.description.end(), '\n'), 12);
  const auto& schema = desktop.input_schema.as_object().entries;
  // The sizes are asserted before the indexing that follows: three entries mean "type",
  // "properties" and "required", in that order.
  ASSERT_EQ(schema.size(), 3u);
  EXPECT_EQ(json::write(schema[2].value), R"(["command"])");
  const auto& properties = schema[1].value.as_object().entries;
  ASSERT_EQ(properties.size(), 66u);
  EXPECT_EQ(properties.front().key, "command");
  EXPECT_EQ(properties.back().key, "height");
  const auto& commands = properties.front().value.find("enum")->as_array();
  ASSERT_EQ(commands.size(), 52u);
  EXPECT_EQ(commands.front(), json::Value("status"));
  EXPECT_EQ(commands.back(), json::Value("batch"));
  // Gives an iterator into the enum, so a smaller result means an earlier command. A command that
  // is absent compares as the end of the list.
  auto position = [&](std::string_view c) { return std::find(commands.begin(), commands.end(), json::Value(c)); };
  EXPECT_LT(position("scroll-to"), position("scroll"));
  EXPECT_LT(position("dismiss-notification"), position("dismiss-all-notifications"));

  // `plain` counts, by type, the properties that have a type and a description and nothing else.
  std::map<std::string, int> plain;
  std::vector<std::string> undescribed;
  for (const auto& p : properties) {
    const auto& keys = p.value.as_object().entries;
    std::string type = p.value.find("type")->as_string();
    if (!p.value.find("description")) undescribed.push_back(p.key);
    if (keys.size() == 2 && keys[1].key == "description") ++plain[type];
    // No desktop property states a bound or a default in its schema.
    EXPECT_FALSE(p.value.find("minimum") || p.value.find("maximum") || p.value.find("default")) << p.key;
  }
  // The counts cover all 66 properties: 13 + 12 + 10 + 21 = 56 are plain and 8 have no
  // description. The remaining 2 are `steps` and `state`, which have "items" besides their
  // description.
  EXPECT_EQ(plain, (std::map<std::string, int>{{"boolean", 13}, {"integer", 12}, {"number", 10}, {"string", 21}}));
  EXPECT_EQ(undescribed, (std::vector<std::string>{"command", "surface", "direction", "predicate", "event", "button",
                                                   "modifiers", "format"}));
  const json::Value& p = schema[1].value;
  EXPECT_EQ(json::write(*p.find("steps")->find("items")), R"({"type":"object"})");
  EXPECT_EQ(json::write(*p.find("state")->find("items")), R"({"type":"string"})");
  EXPECT_EQ(json::write(*p.find("modifiers")), R"({"type":"array","items":{"type":"string","enum":["shift","meta","cmd","ctrl","alt"]}})");
  // The two start coordinates share one description, so a change to one must be made to the other.
  EXPECT_EQ(*p.find("from_x")->find("description"), *p.find("from_y")->find("description"));
  EXPECT_EQ(p.find("to_x")->find("description")->as_string(), "drag: end point.");
}

// The result holds views, so the text of the names must outlive it. The vector passed in need not,
// because a definition's name is itself a view.
std::vector<std::string_view> names_of(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string_view> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Stands in as a handler for the rows built below. They need a non-null function of the right
// signature, and the tests only take its address.
rt::Awaitable<ToolOutcome> answers_nothing(McpTools&, std::string, json::Value) { co_return json::Value(); }

// A tool's entry, its handler and who is offered it are one row: tools/call
// and the visibility rules read the row tools/list shows, and nothing else
// names the tool.
TEST(McpCatalogue, EveryToolsListingHandlerAndAudienceAreOneRow) {
  const auto& tools = built();
  // The message is evaluated only when the check fails, so `error()` is not touched on a good
  // catalogue.
  ASSERT_TRUE(check_catalogue(tools)) << check_catalogue(tools).error().message();
  EXPECT_EQ(names_of(tools), names_of(definitions()));
  const auto chat = std::optional<std::string>("c1");
  const auto plain = env::Environment::from({});
  const auto run = env::Environment::from({{"TESSARIN_AUTOMATION_RUN", "r1"}});
  for (const auto& tool : tools) {
    SCOPED_TRACE(std::string(tool.name));
    // Compares addresses, not contents: the lookup must return the very row in the built
    // catalogue. A lookup that worked on a copy would fail here.
    EXPECT_EQ(find_tool(tool.name), &tool);
    EXPECT_NE(tool.handler, nullptr);
    // Who sees it follows from the row's audience alone.
    const bool everyone = tool.audience == Audience::Everyone;
    // Without a chat a tool is visible only if its audience is Everyone, and the next line shows
    // that an automation run doesn't widen that.
    EXPECT_EQ(jsonrpc::is_visible_tool(std::nullopt, plain, tool.name), everyone);
    EXPECT_EQ(jsonrpc::is_visible_tool(std::nullopt, run, tool.name), everyone);
    // A chat outside a run sees all tools but those marked InAutomationRun. With a chat and a run
    // together, as checked next, nothing is hidden.
    EXPECT_EQ(jsonrpc::is_visible_tool(chat, plain, tool.name), tool.audience != Audience::InAutomationRun);
    EXPECT_TRUE(jsonrpc::is_visible_tool(chat, run, tool.name));
  }
  // The rows offered are the rows listed, in their order.
  std::vector<std::string_view> in_chat;
  // Rebuilds the expected list by filtering the catalogue on the audience, which keeps the order
  // of the rows.
  for (const auto& tool : tools)
    if (tool.audience != Audience::InAutomationRun) in_chat.push_back(tool.name);
  EXPECT_EQ(names_of(jsonrpc::visible_tools(chat, plain)), in_chat);
  EXPECT_EQ(find_tool("no_such_tool"), nullptr);
  // An unknown name stays invisible even with a chat and a run, the one setting in which all tools
  // of the catalogue are shown.
  EXPECT_FALSE(jsonrpc::is_visible_tool(chat, run, "no_such_tool"));
}

TEST(McpCatalogue, TheStartUpCheckRefusesABrokenRow) {
  // Makes a row that passes every check, so a case below fails for the one thing it changes.
  auto row = [](std::string_view name) {
    return ToolDefinition{name, "Does a thing.", object_schema({}), &answers_nothing};
  };
  struct Case {
    std::vector<ToolDefinition> rows;
    std::string error;  // empty: the rows pass
  };
  std::vector<Case> cases;
  cases.push_back({{row("a_tool"), row("b_tool2")}, ""});
  cases.push_back({{row("a_tool"), row("a_tool")}, "tool a_tool: the name is taken by an earlier row"});
  cases.push_back({{row("A_tool")}, "tool A_tool: the name is not lower-case letters, digits and '_' of at most 64 bytes"});
  cases.push_back({{row("")}, "tool : the name is not lower-case letters, digits and '_' of at most 64 bytes"});
  // One byte over the limit of 64. The row keeps a view of this string, so it must stay alive
  // until the cases have been checked.
  const std::string long_name(65, 'a');
  cases.push_back({{row(long_name)}, "tool " + long_name + ": the name is not lower-case letters, digits and '_' of at most 64 bytes"});
  auto undescribed = row("quiet");
  undescribed.description = "";
  cases.push_back({{undescribed}, "tool quiet: no description"});
  auto shapeless = row("shapeless");
  // A JSON string whose text is "object", not an object with that type.
  shapeless.input_schema = json::Value("object");
  cases.push_back({{shapeless}, "tool shapeless: the input schema is not an object schema"});
  auto listless = row("listless");
  // Has the type "object" but no "properties", which is refused with the same message as a schema
  // that is no object at all.
  listless.input_schema = property("object");
  cases.push_back({{listless}, "tool listless: the input schema is not an object schema"});
  auto unhandled = row("unhandled");
  unhandled.handler = nullptr;
  // A good row comes first, so the error has to name the row that failed and not simply the first
  // one.
  cases.push_back({{row("first"), unhandled}, "tool unhandled: no handler"});
  for (const auto& c : cases) {
    auto checked = check_catalogue(c.rows);
    // A passing check is turned into an empty string, so both outcomes compare against
    // `Case::error`.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tessarin::mcp::catalogue
