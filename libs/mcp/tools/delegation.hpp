// The tools with which one agent hands work to others: create_chat,
// send_message and wait_for_turn, and the batch forms that run many creates
// or sends at once. A send leaves its baseline in `McpTools::pending_turns`
// for the wait that follows it.
//
// Each call runs on its request's task; the operations of a batch run
// together on the batch's task and meet only in the pending-turn table.
#pragma once

#include <chrono>
#include <memory>

#include "api/watch_items/registry_rows.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/pending_turns.hpp"

namespace tessarin::mcp {

inline constexpr std::size_t max_batch_requests = 32;

rt::Awaitable<ToolOutcome> create_chat(McpTools& tools, CreateChatArgs args);
rt::Awaitable<ToolOutcome> send_message(McpTools& tools, SendArgs args);

// The turn a pending send caused; the entry leaves the table when the wait
// did not time out and the entry is still `turn` itself.
rt::Awaitable<ToolOutcome> await_pending_turn(McpTools& tools, std::chrono::seconds limit,
                                              const api::ChatRowReply& chat, std::shared_ptr<const PendingTurn> turn);

}  // namespace tessarin::mcp
