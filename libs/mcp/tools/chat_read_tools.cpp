// get_chat and read_chat: one chat with its message count, open question
// and last message, and a page of its transcript, newest messages first in
// the paging and oldest first in the answer.
#include <array>

#include "mcp/link/engine_reads.hpp"
#include "mcp/link/references.hpp"
#include "mcp/link/together.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/chat_row.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/transcript/render.hpp"
#include "mcp/transcript/transcript_frames.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

constexpr std::uint64_t default_message_limit = 40;

json::Value or_null(const std::optional<json::Value>& value) { return value ? *value : json::Value(); }

struct ReadChat {
  api::ChatRowReply chat;
  Transcript transcript;
};

// The chat the reference names and its transcript from its host device.
rt::Awaitable<Result<ReadChat>> chat_and_transcript(EngineLink& link, std::string_view reference) {
  auto chat = co_await resolve_chat(link, reference);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  auto transcript = co_await chat_transcript(link, chat->id, chat->device_id);
  if (!transcript) co_return std::unexpected(std::move(transcript.error()));
  co_return ReadChat{std::move(*chat), std::move(*transcript)};
}

rt::Awaitable<ToolOutcome> get_chat(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<ChatArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  EngineLink& link = *tools.link;
  auto chat = co_await resolve_chat(link, args->chat);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // The rows before the transcript, not beside it: a turn's question is
  // in the transcript before its session row says the turn waits, so a
  // row read first never runs ahead of the transcript read after it (an
  // "awaitingInput" with no question to answer).
  auto rows = co_await together(space_rows(link), session_rows(link));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  const auto& [spaces, sessions] = *rows;
  auto transcript = co_await chat_transcript(link, chat->id, chat->device_id);
  if (!transcript) co_return std::unexpected(std::move(transcript.error()));
  const auto messages = render_messages(*transcript, false, true);
  json::Object out = chat_row(*chat, spaces, sessions, link.clock().wall_ms());
  const json::Value* stale = out.find("statusStale");
  out.set("messageCount", messages.size());
  out.set("pendingInput", stale && stale->is_bool() && stale->as_bool() ? json::Value()
                                                                        : or_null(latest_pending_input(messages)));
  out.set("lastMessage", messages.empty() ? json::Value() : messages.back().to_value());
  co_return json::Value(std::move(out));
}

rt::Awaitable<ToolOutcome> read_chat(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<ReadChatArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto read = co_await chat_and_transcript(*tools.link, args->chat);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const api::ChatRowReply* chat = &read->chat;
  const auto messages = render_messages(read->transcript, args->include_reasoning, args->include_tools.value_or(true));
  const std::uint64_t total = messages.size();
  const std::uint64_t limit = row_limit(args->limit, default_message_limit);
  const std::uint64_t end = args->offset > total ? 0 : total - args->offset;
  const std::uint64_t start = limit > end ? 0 : end - limit;
  json::Array page;
  for (std::uint64_t i = start; i < end; ++i) page.push_back(messages[i].to_value());
  json::Object out;
  out.set("chatId", chat->id);
  out.set("title", chat->title ? json::Value(*chat->title) : json::Value());
  out.set("total", total);
  out.set("returned", end - start);
  out.set("olderRemaining", start);
  out.set("newerSkipped", total - end);
  out.set("pendingInput", or_null(latest_pending_input(messages)));
  out.set("messages", std::move(page));
  co_return json::Value(std::move(out));
}

}  // namespace

namespace handlers {

const ToolHandler get_chat = &mcp::get_chat;
const ToolHandler read_chat = &mcp::read_chat;

}  // namespace handlers

}  // namespace tessarin::mcp
