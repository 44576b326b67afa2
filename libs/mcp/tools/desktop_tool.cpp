/*
 * Forwards the agent's desktop request to the engine together with the caller's name, then
 * reshapes the reply in place. Members that get a marker of their own are taken out of the reply
 * first, so the picture and the tree are not delivered twice.
 */
#include "mcp/tools/desktop_tool.hpp"

#include <array>

#include "api/computer_use/computer_use_params.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace desktop {

namespace {

// Removes the first member with this key and returns its value, or nothing when there is none. The
// value is moved out before the erase destroys its member; pointers into the object do not survive
// the call.
std::optional<json::Value> take(json::Object& object, std::string_view key) {
  auto& entries = object.entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const json::Member& m) { return m.key == key; });
  if (it == entries.end()) return std::nullopt;
  auto value = std::move(it->value);
  entries.erase(it);
  return value;
}

}  // namespace

json::Value shape_reply(json::Value reply) {
  if (!reply.is_object()) return reply;
  auto& object = reply.as_object();
  if (auto image = take(object, "image")) object.set("_mcpImage", std::move(*image));
  std::string tree;
  // The tree leaves the object even when it is not a string; the text then simply ends after the
  // two line feeds.
  if (auto t = take(object, "tree"); t && t->is_string()) tree = std::move(t->as_string());
  std::string text;
  std::vector<std::string> lines;
  // The array fixes the order of the lines. Absent or non-string members are skipped, and those
  // used stay in the object too. App "Notes", note "ok" and tree "T" give "App: Notes\nok\n\nT".
  for (auto [prefix, key] : std::array<std::pair<std::string_view, std::string_view>, 4>{
           {{"App: ", "app"}, {"Window: ", "window"}, {"Action: ", "action"}, {"", "note"}}}) {
    const auto* v = object.find(key);
    if (v && v->is_string()) lines.push_back(std::string(prefix) + v->as_string());
  }
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  text += "\n\n";
  text += tree;
  object.set("_mcpText", std::move(text));
  return reply;
}

}  // namespace desktop

namespace {

rt::Awaitable<ToolOutcome> desktop_call(McpTools& tools, std::string, json::Value arguments) {
  // Outside a chat there is no id, so the request carries this fixed phrase as its caller.
  api::DesktopParams params{.caller = tools.link->chat_id().value_or("an external agent"),
                            .request = std::move(arguments)};
  auto reply = co_await tools.link->call(api::Method::ComputerUseDesktop, std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return desktop::shape_reply(std::move(*reply));
}

}  // namespace

namespace handlers {

const ToolHandler desktop = &mcp::desktop_call;

}  // namespace handlers

}  // namespace tessarin::mcp
