/*
 * Delivers an agent's message or session command to a chat. queue_message() settles the harness
 * and the delivery, then either sends QueueMessage itself or hands a Run or Steer to
 * queue_command(). Both paths stamp the agent's origin on the parameters before sending and take
 * an id from the reply. The helpers turn words into enum values and choose a harness for a chat
 * that has no config.
 */
#include <fmt/format.h>

#include "mcp/tools/chat_delivery.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/chats/command_params.hpp"
#include "api/queue/queue_params.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "mcp/link/engine_reads.hpp"
#include "mcp/tools/chat_row.hpp"

namespace tessarin::mcp {

namespace {

template <class Enum>
Result<Enum> parse_word(std::string_view text, std::string_view what) {
  // Reading the word as JSON makes the accepted words those of the wire format. The reader's error
  // is dropped for one that names the kind of word and quotes the text untrimmed.
  auto value = json::read<Enum>(json::Value(std::string(text::trim(text))));
  if (!value) return fail(fmt::format("unknown {}: {}", what, text::debug_quoted(text)));
  return *value;
}

// The status a send reports: stale working or waiting rows read idle.
std::string status_at_send(const std::optional<api::SessionEntry>& session, std::int64_t now_ms) {
  if (!session) return "idle";
  const auto status = proto::activity::status_at(session_state(*session), at_ms(now_ms));
  return json::to_value(status).as_string();
}

// The id a queueing reply names; "" when the reply does not read as `Reply`.
template <class Reply, class Id>
std::string reply_id(json::Value reply, Id Reply::*id) {
  // The engine has already accepted the request at this point, so an unreadable reply gives an
  // empty id, not an error that might make the agent send again.
  auto read = read_reply_object<Reply>(std::move(reply));
  return read ? std::move((*read).*id) : std::string();
}

}  // namespace

Result<doc::HarnessKind> default_harness(const std::vector<HarnessRow>& rows) {
  using Test = bool (*)(const HarnessRow&);
  // Listed from best to worst and tried in that order, each over all rows. A connected harness of
  // another kind therefore beats a Claude Code that is available but signed out. Mock passes none
  // of them.
  constexpr Test passes[] = {
      [](const HarnessRow& r) { return r.kind == doc::HarnessKind::ClaudeCode && r.connected(); },
      [](const HarnessRow& r) { return r.kind != doc::HarnessKind::Mock && r.connected(); },
      [](const HarnessRow& r) { return r.kind == doc::HarnessKind::ClaudeCode && r.available(); },
      [](const HarnessRow& r) { return r.kind != doc::HarnessKind::Mock && r.available(); },
  };
  for (Test pass : passes)
    for (const auto& row : rows)
      if (pass(row)) return row.kind;
  return fail("no harness is available on this device (see list_harnesses)");
}

Result<doc::ReasoningLevel> parse_reasoning(std::string_view text) {
  return parse_word<doc::ReasoningLevel>(text, "reasoning level");
}

Result<doc::SandboxMode> parse_sandbox(std::string_view text) { return parse_word<doc::SandboxMode>(text, "sandbox"); }

std::string uuid_text() {
  // Boost's generator must not be shared between threads without a lock. One per thread avoids
  // that, and also the cost of setting one up for each id.
  static thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

json::Value with_agent_origin(json::Value value, const EngineLink& link) {
  // The value must already be a JSON object, as the serialized parameter records passed here are.
  value.as_object().set("agentOrigin", agent_origin(link));
  return value;
}

rt::Awaitable<Result<std::string>> queue_command(McpTools& tools, std::string chat_id,
                                                 doc::SessionCommandPayload command) {
  // The origin stays empty in the record because with_agent_origin() sets it on the JSON just
  // below.
  api::QueueCommandParams params{
      .chat_id = std::move(chat_id), .command = std::move(command), .transfers = {}, .agent_origin = std::nullopt};
  json::Value sent = with_agent_origin(json::to_value(params), *tools.link);
  auto reply = co_await tools.link->call(api::Method::QueueCommand, std::move(sent));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_id(std::move(*reply), &api::QueuedCommandReply::command_id);
}

rt::Awaitable<Result<json::Value>> queue_message(McpTools& tools, std::string text, const api::ChatRowReply& chat,
                                                 const std::vector<HarnessRow>& harnesses, std::string_view mode,
                                                 std::optional<std::string> folder,
                                                 const std::optional<api::SessionEntry>& session) {
  // The chat's own config decides when there is one. Otherwise a harness is picked even for steer
  // and queue, which do not use it, so having none available fails in any mode.
  doc::HarnessKind harness = doc::HarnessKind::ClaudeCode;
  if (chat.config) {
    harness = chat.config->harness;
  } else {
    auto picked = default_harness(harnesses);
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    harness = *picked;
  }
  // Taken before anything is sent and used only in the result. It can differ from the status that
  // auto goes by: a stale working row is reported idle and yet steered.
  const std::string status = status_at_send(session, tools.link->clock().wall_ms());
  if (mode != "auto" && mode != "run" && mode != "steer" && mode != "queue")
    co_return fail(fmt::format("unknown mode {}; expected auto, run, steer, or queue", mode));
  // An explicit mode is followed whatever the chat is doing; only auto looks at the stored status
  // and may refuse.
  std::string delivery(mode);
  if (mode == "auto") {
    // The row's own status, not the stale fallback: a working row is steered.
    const auto stored = session ? session->status : registry::ChatActivity::Idle;
    if (stored == registry::ChatActivity::AwaitingInput)
      co_return fail(fmt::format("chat {} is waiting for an answer; use respond_to_input (or mode 'queue' to hold "
                                 "this message for after the turn)",
                                 short_id(chat.id)));
    delivery = stored == registry::ChatActivity::Working ? "steer" : "run";
  }

  std::string id;
  if (delivery == "queue") {
    // Only the prompt goes along, without harness or model, and hold_for_turn_end keeps the
    // message back until the turn is over.
    api::QueueMessageParams params{
        .chat_id = chat.id, .request = {.prompt = std::move(text)}, .hold_for_turn_end = true};
    json::Value sent = with_agent_origin(json::to_value(params), *tools.link);
    auto reply = co_await tools.link->call(api::Method::QueueMessage, std::move(sent));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    id = reply_id(std::move(*reply), &api::QueuedIdReply::id);
  } else {
    doc::SessionCommandPayload command;
    if (delivery == "run") {
      doc::RunRequest request;
      request.prompt = std::move(text);
      request.harness = harness;
      // Without a config, these settings keep the defaults of RunRequest.
      if (chat.config) {
        request.model = chat.config->model;
        request.reasoning = chat.config->reasoning;
        request.model_options = chat.config->model_options;
        request.sandbox = chat.config->sandbox;
      }
      // The chat's own folder comes first, then the one the caller supplied, then "~".
      request.cwd = chat.cwd ? *chat.cwd : folder ? *folder : std::string("~");
      command = doc::command::Run{std::move(request), uuid_text()};
    } else {
      // Only steer is left here: auto has been replaced, and the mode check let no other word
      // through.
      command = doc::command::Steer{std::move(text), uuid_text()};
    }
    auto queued = co_await queue_command(tools, chat.id, std::move(command));
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    id = std::move(*queued);
  }
  json::Object out;
  // This is the delivery used, so auto comes back as run or steer.
  out.set("delivery", delivery);
  out.set("id", std::move(id));
  out.set("chatStatusAtSend", status);
  co_return json::Value(std::move(out));
}

}  // namespace tessarin::mcp
