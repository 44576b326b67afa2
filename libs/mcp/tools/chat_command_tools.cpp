// interrupt_chat, respond_to_input and archive_chat: acting on a chat
// without sending it a message. The first two queue a session command that
// the chat's host device carries out; the third changes its registry row.
#include <array>

#include <fmt/format.h>

#include "api/mutate/mutate_params.hpp"
#include "base/json/codec.hpp"
#include "mcp/link/engine_reads.hpp"
#include "mcp/link/references.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/chat_delivery.hpp"
#include "mcp/transcript/render.hpp"
#include "mcp/transcript/transcript_frames.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

// Resolves the chat and queues an interrupt for it. Success means the command was queued, not that
// the turn has stopped; commandId names the queued command.
rt::Awaitable<ToolOutcome> interrupt_chat(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<ChatArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto chat = co_await resolve_chat(*tools.link, args->chat);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // Given a name before the co_await instead of being a braced temporary inside it, which GCC 12
  // would destroy twice.
  doc::SessionCommandPayload interrupt = doc::command::Interrupt{};
  auto command_id = co_await queue_command(tools, chat->id, std::move(interrupt));
  if (!command_id) co_return std::unexpected(std::move(command_id.error()));
  json::Object out;
  out.set("chatId", chat->id);
  out.set("commandId", std::move(*command_id));
  co_return json::Value(std::move(out));
}

// The request id of the newest open question in the chat's transcript.
rt::Awaitable<Result<std::string>> pending_request(EngineLink& link, const api::ChatRowReply& chat) {
  // The chat may live on another device, so its device id goes along with the request for its
  // transcript.
  auto transcript = co_await chat_transcript(link, chat.id, chat.device_id);
  if (!transcript) co_return std::unexpected(std::move(transcript.error()));
  const auto question = latest_pending_input(render_messages(*transcript, false, true));
  // No open question, one that is not an object and one without a string requestId all end in the
  // same message.
  const json::Value* id = question && question->is_object() ? question->find("requestId") : nullptr;
  if (!id || !id->is_string()) co_return fail(fmt::format("chat {} has no pending question", short_id(chat.id)));
  co_return id->as_string();
}

// Answers an open question in a chat. A request id from the agent is used as it is and the
// transcript is not read; without one, pending_request() supplies the newest.
rt::Awaitable<ToolOutcome> respond_to_input(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<RespondArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto chat = co_await resolve_chat(*tools.link, args->chat);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // Without an id this holds "" only until the next line replaces it. Being a Result, it also
  // carries the lookup's error to the check that follows.
  Result<std::string> request_id = args->request_id.value_or("");
  if (!args->request_id) request_id = co_await pending_request(*tools.link, *chat);
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));
  // Tested after the lookup, so a chat with no pending question is reported ahead of empty
  // answers.
  if (args->answers.empty()) co_return fail("answers is empty");
  doc::command::RespondInput command{.request_id = *request_id, .answers = {}};
  for (auto& answer : args->answers)
    command.answers.push_back(doc::UserInputAnswer{std::move(answer.question_id), std::move(answer.labels)});
  doc::SessionCommandPayload payload = std::move(command);
  auto command_id = co_await queue_command(tools, chat->id, std::move(payload));
  if (!command_id) co_return std::unexpected(std::move(command_id.error()));
  json::Object out;
  out.set("chatId", chat->id);
  // The command took its own copy of the id above, so this one can be moved out.
  out.set("requestId", std::move(*request_id));
  out.set("commandId", std::move(*command_id));
  co_return json::Value(std::move(out));
}

// Leaving out `archived` archives the chat, and false brings it back. This is a registry change
// and not a session command, so the result has no commandId.
rt::Awaitable<ToolOutcome> archive_chat(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<ArchiveArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  const bool archived = args->archived.value_or(true);
  auto chat = co_await resolve_chat(*tools.link, args->chat);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  api::MutateParams change = api::SetChatArchived{chat->id, archived};
  auto reply = co_await tools.link->call(api::Method::Mutate, std::move(change));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  json::Object out;
  out.set("chatId", chat->id);
  // The title comes from the row read before the change; nothing is read again afterwards.
  out.set("title", chat->title ? json::Value(*chat->title) : json::Value());
  out.set("archived", archived);
  co_return json::Value(std::move(out));
}

}  // namespace

namespace handlers {

// The mcp:: is needed: inside this namespace the bare name would mean the constant being defined,
// not the function.
const ToolHandler interrupt_chat = &mcp::interrupt_chat;
const ToolHandler respond_to_input = &mcp::respond_to_input;
const ToolHandler archive_chat = &mcp::archive_chat;

}  // namespace handlers

}  // namespace tessarin::mcp
