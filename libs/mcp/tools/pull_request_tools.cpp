// link_pull_request, unlink_pull_request and list_pull_requests: the pull
// requests tied to the agent's own chat. The links live in the account's
// sidebar preferences; the engine changes them through Mutate and shows
// them in the WatchSidebarPreferences stream.
#include <array>

#include "api/mutate/mutate_params.hpp"
#include "api/replies/sidebar_preferences_state.hpp"
#include "base/json/codec.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/pull_request_rows.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

// Returned as the refusal by pull_request_tool when the link has no chat id, before the tool name
// or the arguments are looked at.
constexpr std::string_view needs_chat = "this tool works only for an agent Tessarin launched in a chat";

rt::Awaitable<ToolOutcome> list_pull_requests(McpTools& tools, std::string chat_id) {
  // The stream stays open: a list with nothing changed in between is read
  // from its last item.
  json::Object none;
  auto item = co_await tools.link->current_snapshot(api::Method::WatchSidebarPreferences, std::move(none));
  // Both a failed snapshot and an item that can't be read as the state end the call with their
  // error, so a failure is never reported as an empty list.
  if (!item) co_return std::unexpected(std::move(item.error()));
  auto state = json::read<api::SidebarPreferencesState>(std::move(*item));
  if (!state) co_return std::unexpected(std::move(state.error()));
  json::Object out;
  out.set("pullRequests", pull_request_entries(state->pull_requests, chat_id));
  co_return json::Value(std::move(out));
}

// Serves both link and unlink; `link` picks the mutation. `arguments` is a reference held across
// the engine call, valid because pull_request_tool keeps the value in its own coroutine frame
// until this one finishes. The reply's content is dropped and the caller's url is echoed back.
rt::Awaitable<ToolOutcome> change_link(McpTools& tools, std::string chat_id, bool link, const json::Value& arguments) {
  const json::Value* url = arguments.find("url");
  // Only presence and type are checked here; the text of the url goes to the engine as given.
  if (!url || !url->is_string()) co_return fail("url is required");
  // Both branches are wrapped in MutateParams because the conditional operator needs one common
  // type.
  api::MutateParams params = link ? api::MutateParams(api::LinkChatPullRequest{chat_id, url->as_string(), true})
                                  : api::MutateParams(api::UnlinkChatPullRequest{chat_id, url->as_string()});
  auto reply = co_await tools.link->call(api::Method::Mutate, std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  json::Object out;
  out.set("url", *url);
  co_return json::Value(std::move(out));
}

// One handler for three tool names. Anything other than list_pull_requests or link_pull_request
// ends up as an unlink, so a further name would need its own branch before the last line.
rt::Awaitable<ToolOutcome> pull_request_tool(McpTools& tools, std::string name, json::Value arguments) {
  auto chat_id = require(tools.link->chat_id(), needs_chat);
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  if (name == "list_pull_requests") co_return co_await list_pull_requests(tools, std::move(*chat_id));
  co_return co_await change_link(tools, std::move(*chat_id), name == "link_pull_request", arguments);
}

}  // namespace

json::Value pull_request_entries(const std::vector<api::SessionPullRequest>& links, std::string_view chat_id) {
  json::Array out;
  for (const auto& link : links) {
    // With links for chats A, A (dismissed) and B, a call for A yields one row.
    if (link.session_id != chat_id || link.source == registry::PreferenceSource::Dismissed) continue;
    json::Object row;
    row.set("url", link.url);
    row.set("source", json::to_value(link.source));
    row.set("state", link.summary ? json::to_value(link.summary->state) : json::Value());
    row.set("title", link.summary ? json::Value(link.summary->title) : json::Value());
    out.push_back(std::move(row));
  }
  return out;
}

namespace handlers {

const ToolHandler pull_requests = &mcp::pull_request_tool;

}  // namespace handlers

}  // namespace tessarin::mcp
