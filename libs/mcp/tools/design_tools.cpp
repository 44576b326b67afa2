// design_open, design_screenshot, design_console and design_selection: one
// engine call each on this chat's Design pane, the reply turned into what
// the agent reads (a picture, the console as text, the picked element).
#include <array>

#include <fmt/format.h>

#include "api/design/design_params.hpp"
#include "base/text/unicode.hpp"
#include "mcp/tools/design_call.hpp"
#include "mcp/tools/design_results.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

constexpr std::string_view needs_chat =
    "The design tools work only for an agent Tessarin launched in a chat (TESSARIN_CHAT_ID is not set)";

// Opens either the project canvas or one design; `params` arrives with the chat id already set.
// Only a boolean `canvas: true` selects the canvas. False, null or the string "true" falls through
// to the second half, where a path is required.
rt::Awaitable<ToolOutcome> design_open(McpTools& tools, json::Object params, const json::Value& arguments) {
  const json::Value* canvas = arguments.find("canvas");
  if (canvas && canvas->is_bool() && canvas->as_bool()) {
    params.set("canvas", json::Value(true));
    // Here the path is optional and is passed on as given, without the check that the
    // single-design branch makes.
    design::copy_present(params, arguments, {"path", "viewport"});
    auto reply = co_await design::call(tools, api::Method::DesignOpen, json::Value(std::move(params)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    json::Object out;
    out.set("_mcpText", json::Value("Opened the project canvas in the Design pane. It shows every design under "
                                    "designs/, arranged by designs/canvas.json, and follows changes to both."));
    co_return json::Value(std::move(out));
  }
  const json::Value* path = arguments.find("path");
  // Trimming serves this test alone: a path of spaces is refused, but " a.html " is sent on and
  // echoed with its spaces.
  if (!path || !path->is_string() || text::trim(path->as_string()).empty())
    co_return fail("design_open needs a path, e.g. designs/home.html (or canvas: true)");
  const std::string given = path->as_string();
  // Set directly rather than through `copy_present`, since the path is already known to be a
  // string; only the viewport is still optional.
  params.set("path", json::Value(given));
  design::copy_present(params, arguments, {"viewport"});
  auto reply = co_await design::call(tools, api::Method::DesignOpen, json::Value(std::move(params)));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  json::Object out;
  out.set("_mcpText", json::Value(fmt::format(
                          "Opened {} in the Design pane. It reloads when the file changes; check it with "
                          "design_screenshot and design_console.",
                          given)));
  out.set("path", json::Value(given));
  co_return json::Value(std::move(out));
}

// One handler serves all four tools and picks the branch by name. The chat id is required first,
// so outside a chat each name fails the same way before any engine call. `params` is moved into
// the request of whichever branch runs, and each branch returns, so it is not used again
// afterwards.
rt::Awaitable<ToolOutcome> design_tool(McpTools& tools, std::string name, json::Value arguments) {
  auto chat_id = require(tools.link->chat_id(), needs_chat);
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  json::Object params;
  params.set("chatId", json::Value(*chat_id));
  if (name == "design_open") co_return co_await design_open(tools, std::move(params), arguments);
  if (name == "design_screenshot") {
    design::copy_present(params, arguments, {"path", "viewport", "fullPage"});
    auto reply = co_await design::call(tools, api::Method::DesignScreenshot, json::Value(std::move(params)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The label comes from the arguments, not from the reply. A path that is not a string still
    // goes to the engine, but leaves the label empty, and the result then speaks of "the open
    // design" with a null path.
    const json::Value* path = arguments.find("path");
    std::optional<std::string> label;
    if (path && path->is_string()) label = path->as_string();
    co_return design::screenshot_result(*reply, label);
  }
  if (name == "design_console") {
    design::copy_present(params, arguments, {"clear"});
    auto reply = co_await design::call(tools, api::Method::DesignConsole, json::Value(std::move(params)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return design::console_result(*reply);
  }
  if (name == "design_selection") {
    auto reply = co_await design::call(tools, api::Method::DesignSelection, json::Value(std::move(params)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A reply that is no object names no element, as one without a selection.
    auto picked = read_reply_object<api::design::SelectionReply>(std::move(*reply));
    json::Object out;
    // The selection is handed over as the engine sent it. Without one the result has no
    // `selection` member at all, only the sentence, so having nothing picked is a normal answer
    // and not an error.
    if (picked && picked->selection) out.set("selection", std::move(*picked->selection));
    else out.set("_mcpText", json::Value("The user has not picked an element in this chat's design yet."));
    co_return json::Value(std::move(out));
  }
  // Reached only with a chat id and a name that matched none of the branches above.
  co_return fail("unknown design tool: " + name);
}

}  // namespace

namespace handlers {

const ToolHandler design = &mcp::design_tool;

}  // namespace handlers

}  // namespace tessarin::mcp
