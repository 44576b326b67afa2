// list_chats: the chats that pass the filters as row objects, newest
// activity first, at most the row limit of them, with the count before it.
#include <algorithm>
#include <array>

#include "mcp/link/engine_reads.hpp"
#include "mcp/link/references.hpp"
#include "mcp/link/together.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/chat_row.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

// Stands in when the call gives no limit. A limit the call does give goes through row_limit too,
// so 0 still lists one chat and 9000 lists at most 500.
constexpr std::uint64_t default_chat_limit = 50;

// A chat without messages ranks by its creation time, so a new empty chat can stand above an older
// one with replies.
std::int64_t sort_ms(const api::ChatRowReply& chat) {
  return registry::registry_ms(chat.last_message_at ? *chat.last_message_at : chat.created_at);
}

rt::Awaitable<ToolOutcome> list_chats(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<ListChatsArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  EngineLink& link = *tools.link;
  auto read = co_await together(chat_rows(link), space_rows(link), session_rows(link));
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto& [rows, spaces, sessions] = *read;
  if (args->project) {
    auto project = co_await resolve_project(link, *args->project, args->device);
    if (!project) co_return std::unexpected(std::move(project.error()));
    // The test for a missing space comes first because the id is dereferenced after it; chats
    // without a project never match.
    std::erase_if(rows, [&](const auto& chat) { return !chat.space_id || *chat.space_id != project->space->id; });
  }
  if (args->device) {
    auto device = co_await resolve_device(link, *args->device);
    if (!device) co_return std::unexpected(std::move(device.error()));
    std::erase_if(rows, [&](const auto& chat) { return chat.device_id != *device; });
  }
  if (!args->include_archived) std::erase_if(rows, [](const auto& chat) { return chat.archived; });
  if (args->parent) {
    // The parent is resolved through the link, not looked up in `rows`, which the filters above
    // have already thinned out.
    auto parent = co_await resolve_chat(link, *args->parent);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    std::erase_if(rows, [&](const auto& chat) { return chat.parent_chat_id != parent->id; });
  }
  // The stable sort leaves chats with equal times in the order they were read.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return sort_ms(a) > sort_ms(b); });
  const std::uint64_t limit = row_limit(args->limit, default_chat_limit);
  // Read once, so the ages and stale marks of all listed rows refer to the same moment.
  const std::int64_t now_ms = link.clock().wall_ms();
  json::Array listed;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) listed.push_back(chat_row(rows[i], spaces, sessions, now_ms));
  json::Object out;
  // Counted after the filters but before the limit: 120 matches with the default limit give a
  // total of 120 and 50 chats.
  out.set("total", rows.size());
  out.set("chats", std::move(listed));
  co_return json::Value(std::move(out));
}

}  // namespace

namespace handlers {

const ToolHandler list_chats = &mcp::list_chats;

}  // namespace handlers

}  // namespace tessarin::mcp
