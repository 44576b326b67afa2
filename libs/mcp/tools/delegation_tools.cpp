// send_message, wait_for_turn and the batch tools create_chats and
// send_messages. A send is attributed to the calling chat and leaves the
// chat's transcript ids and session row as the baseline of the wait that
// follows it.
#include <array>

#include <fmt/format.h>

#include "api/chats/agent_reach.hpp"
#include "base/text/unicode.hpp"
#include "mcp/link/engine_reads.hpp"
#include "mcp/link/references.hpp"
#include "mcp/link/together.hpp"
#include "mcp/tools/chat_delivery.hpp"
#include "mcp/tools/chat_row.hpp"
#include "mcp/tools/delegation.hpp"
#include "mcp/tools/turn_waiter.hpp"
#include "mcp/transcript/transcript_frames.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

json::Value title_of(const api::ChatRowReply& chat) { return chat.title ? json::Value(*chat.title) : json::Value(); }

// The calling chat as a message names it, found among the chats the send
// already read: "Title (short id)", or the short id, also when it is not
// among them. Nothing outside a chat.
std::optional<std::string> caller_label(const EngineLink& link, const std::vector<api::ChatRowReply>& chats) {
  if (!link.chat_id()) return std::nullopt;
  const std::string& caller_id = *link.chat_id();
  auto caller = resolve_chat(chats, caller_id);
  if (caller && caller->title) {
    const std::string_view title = text::trim(*caller->title);
    if (!title.empty()) return fmt::format("{} ({})", title, short_id(caller_id));
  }
  return short_id(caller_id);
}

// A chat with a wider sandbox than the calling chat's gets no work from it
// (the engine refuses it too, in the same words); outside a chat, or with a
// caller not among the chats, the engine decides alone.
std::optional<std::string> wider_than_caller(const EngineLink& link, const std::vector<api::ChatRowReply>& chats,
                                             const api::ChatRowReply& chat) {
  if (!link.chat_id()) return std::nullopt;
  auto caller = resolve_chat(chats, *link.chat_id());
  if (!caller || caller->id != *link.chat_id()) return std::nullopt;
  const auto own = api::chat_sandbox(caller->config);
  const auto target = api::chat_sandbox(chat.config);
  if (target <= own) return std::nullopt;
  return api::wider_chat_text(chat.id, target, own);
}

// The chat's harness catalog, read only when the chat has no configuration
// to run by: the catalog read is the slowest of a send's reads.
rt::Awaitable<Result<std::vector<HarnessRow>>> harnesses_for(EngineLink& link, const api::ChatRowReply& chat) {
  if (chat.config) co_return std::vector<HarnessRow>();
  co_return co_await harness_rows(link, chat.device_id);
}

rt::Awaitable<ToolOutcome> send_message_tool(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<SendArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  co_return co_await send_message(tools, std::move(*args));
}

rt::Awaitable<ToolOutcome> wait_for_turn(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<WaitArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto chat = co_await resolve_chat(*tools.link, args->chat);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  const auto limit = wait_limit(args->timeout_secs);
  auto pending = co_await tools.pending_turns.find(chat->id);
  // Named before awaiting: GCC 12 destroys a braced temporary of a co_await
  // expression twice.
  ToolOutcome turn = fail("");
  if (pending) {
    turn = co_await await_pending_turn(tools, limit, *chat, std::move(pending));
  } else {
    TurnWait plain{{}, std::nullopt, limit, *chat, false};
    turn = co_await await_turn(*tools.link, std::move(plain));
  }
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  json::Object out;
  out.set("chatId", chat->id);
  out.set("title", title_of(*chat));
  out.set("turn", std::move(*turn));
  co_return json::Value(std::move(out));
}

rt::Awaitable<ToolOutcome> create_chat_tool(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<CreateChatArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  co_return co_await create_chat(tools, std::move(*args));
}

// One request of a batch as its item: {index, isError, result | error}.
rt::Awaitable<json::Value> batch_item(McpTools& tools, json::Value request, std::size_t index, bool creates) {
  ToolOutcome outcome = fail("");
  if (creates) {
    auto args = json::read<CreateChatArgs>(request);
    if (args) outcome = co_await create_chat(tools, std::move(*args));
    else outcome = std::unexpected(std::move(args.error()));
  } else {
    auto args = json::read<SendArgs>(request);
    if (args) outcome = co_await send_message(tools, std::move(*args));
    else outcome = std::unexpected(std::move(args.error()));
  }
  json::Object item;
  item.set("index", index);
  item.set("isError", !outcome);
  // The whole chain, as a single call shows it: a context alone names no reason.
  if (outcome) item.set("result", std::move(*outcome));
  else item.set("error", outcome.error().chain_text());
  co_return json::Value(std::move(item));
}

rt::Awaitable<ToolOutcome> run_batch(McpTools& tools, std::string name, json::Value arguments) {
  auto args = parse_args<BatchArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  const std::size_t count = args->requests.size();
  if (count == 0 || count > max_batch_requests)
    co_return fail(fmt::format("requests must contain between 1 and {} items", max_batch_requests));
  const bool creates = name == "create_chats";
  std::vector<rt::Awaitable<json::Value>> items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(batch_item(tools, std::move(args->requests[i]), i, creates));
  json::Array results;
  for (auto& item : co_await each(std::move(items))) results.push_back(std::move(item));
  json::Object out;
  out.set("results", std::move(results));
  co_return json::Value(std::move(out));
}

}  // namespace

rt::Awaitable<ToolOutcome> send_message(McpTools& tools, SendArgs args) {
  EngineLink& link = *tools.link;
  const std::string text(text::trim(args.text));
  if (text.empty()) co_return fail("text is empty");
  // One snapshot of the chats names both the target and the caller.
  if (text::trim(args.chat).empty()) co_return fail("chat is required");
  auto chats = co_await chat_rows(link);
  if (!chats) co_return std::unexpected(std::move(chats.error()));
  auto chat = resolve_chat(*chats, args.chat);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  if (link.chat_id() == chat->id)
    co_return fail(fmt::format("refusing to send a message to your own chat ({})", short_id(chat->id)));
  const std::optional<std::string> label = caller_label(link, *chats);
  if (auto wider = wider_than_caller(link, *chats, *chat)) co_return fail(std::move(*wider));
  // What the send needs, read together: the projects, the session rows, the
  // catalog and the transcript as it stands (the baseline of a later wait).
  auto read = co_await together(space_rows(link), session_rows(link), harnesses_for(link, *chat),
                                chat_transcript(link, chat->id, chat->device_id));
  if (!read) co_return std::unexpected(std::move(read.error()));
  const auto& [spaces, sessions, harnesses, baseline] = *read;
  std::optional<std::string> folder;
  if (chat->space_id)
    for (const auto& space : spaces)
      if (space.id == *chat->space_id) {
        folder = space.path;
        break;
      }
  const auto session = pick_session_row(sessions, *chat);
  const std::string mode = args.mode.value_or("auto");
  PendingTurn pending{.known_ids = {}, .base_row = session};
  for (const auto& message : baseline) pending.known_ids.push_back(message.id);

  std::string message = text;
  if (label)
    message = fmt::format(
        "[Message from Tessarin chat {}. Reply to it with the Tessarin `send_message` tool, chat {}.]\n\n{}", *label,
        *link.chat_id(), text);

  json::Object out;
  out.set("chatId", chat->id);
  out.set("title", title_of(*chat));
  auto sent = co_await queue_message(tools, std::move(message), *chat, harnesses, mode, folder, session);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  out.set("sent", std::move(*sent));
  auto turn = std::make_shared<const PendingTurn>(std::move(pending));
  co_await tools.pending_turns.put(chat->id, turn);
  if (args.wait) {
    auto waited = co_await await_pending_turn(tools, wait_limit(args.timeout_secs), *chat, turn);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    out.set("turn", std::move(*waited));
  }
  co_return json::Value(std::move(out));
}

rt::Awaitable<ToolOutcome> await_pending_turn(McpTools& tools, std::chrono::seconds limit,
                                              const api::ChatRowReply& chat, std::shared_ptr<const PendingTurn> turn) {
  TurnWait wait{turn->known_ids, turn->base_row, limit, chat, true};
  auto waited = co_await await_turn(*tools.link, std::move(wait));
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  const json::Value* timed_out = waited->find("timedOut");
  if (timed_out && timed_out->is_bool() && !timed_out->as_bool())
    co_await tools.pending_turns.remove_if_same(chat.id, turn.get());
  co_return std::move(*waited);
}

namespace handlers {

const ToolHandler create_chat = &mcp::create_chat_tool;
const ToolHandler send_message = &mcp::send_message_tool;
const ToolHandler wait_for_turn = &mcp::wait_for_turn;
const ToolHandler batch = &mcp::run_batch;

}  // namespace handlers

}  // namespace tessarin::mcp
