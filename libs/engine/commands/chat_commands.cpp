/*
 * Turns one chat command into an outcome: handle_command makes the checks that apply to prompts,
 * then the payload's type picks the handler. Steers and answers are offered to the live turn
 * first; when it does not take them, they build a fallback request for the chat and start a new
 * turn. An interrupt leaves its id on the chat, which prompts handled later are compared with, and
 * then stops work under the chat's send lock. Refusals come back as rejected outcomes with a text,
 * while failed operations come back as errors.
 */
#include "engine/commands/chat_commands.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "api/chats/agent_reach.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/commands/command_prompts.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/queued_delivery.hpp"
#include "engine/sessions/held_sends.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::engine::commands {

namespace {

constexpr std::string_view log_target = "tessarin_engine::commands";

CommandOutcome applied(std::optional<std::string_view> text = std::nullopt) {
  return {doc::CommandStatus::Applied, text ? std::optional<std::string>(std::string(*text)) : std::nullopt};
}
CommandOutcome rejected(std::string_view text) { return {doc::CommandStatus::Rejected, std::string(text)}; }

// The prompt text a run or steer carries.
std::string prompt_text(const doc::SessionCommandEntry& command) {
  if (const auto* run = std::get_if<doc::command::Run>(&command.payload)) return run->request.prompt;
  if (const auto* steer = std::get_if<doc::command::Steer>(&command.payload)) return steer->prompt;
  return {};
}

using sessions::HeldSend;
using sessions::issued_before_stop;
using sessions::resolve_pending_links;
using sessions::resume_queue;
using sessions::write_user_message;

}  // namespace

// The constructor is private, so std::make_shared cannot reach it and the object is built with a
// plain new.
std::shared_ptr<ChatCommands> ChatCommands::create(CommandServices services) {
  return std::shared_ptr<ChatCommands>(new ChatCommands(std::move(services)));
}

rt::Awaitable<Result<CommandOutcome>> ChatCommands::handle_command(std::shared_ptr<dochost::OpenChat> chat,
                                                                   doc::SessionCommandEntry command) {
  auto host = services_.host.lock();
  // Kept in this coroutine's frame until the handler has finished, because the handlers
  // dereference table() without checking it.
  auto held_table = table();
  if (!host || !held_table) co_return fail("the engine is shutting down");
  const bool prompt = dochost::is_turn_command(command);
  const auto& registry = turns().links().registry;
  // Only a prompt that an agent queued from another device is put to the registry, and only while
  // standalone() is 0. Without a registry the step is skipped.
  if (prompt && command.agent && command.agent->device_id != host->device_id() && registry &&
      host->standalone() == 0) {
    if (auto refusal = registry->refuse_remote_start(command.agent->device_id)) {
      LOG_INFO(log_target, "refused an agent's prompt from another device", {"chat", chat->chat_id},
               {"command", command.id}, {"refusal", *refusal});
      co_return rejected(*refusal);
    }
  }
  if (prompt) {
    // A prompt issued before a Stop that has already acted must not start a turn. Its text is
    // still written to the chat, under the command id when it has no message id. A failed write is
    // only logged, so the command still ends as applied and cancelled.
    auto stop = chat->last_acted_stop();
    if (stop && issued_before_stop(*chat->doc, command.id, *stop)) {
      auto message_id = prompt_message_id(command).value_or(command.id);
      auto text = prompt_text(command);
      auto written = write_user_message(*host, *chat, message_id, text, command.issued_at);
      if (!written)
        LOG_WARN(log_target, "cancelled message write failed", {"chat", chat->chat_id},
                 {"error", written.error().chain_text()});
      LOG_INFO(log_target, "prompt sent before a Stop that has acted: cancelled", {"chat", chat->chat_id});
      co_return applied(resolution::cancelled_by_stop);
    }
  }
  // The payload's kind picks the handler, which takes the whole command.
  auto handle = [&]<class Payload>(const Payload&) -> rt::Awaitable<Result<CommandOutcome>> {
    // The lambda is not a coroutine: it moves host, chat and command into the handler, whose
    // by-value parameters then live in the handler's own frame. Its unnamed argument refers into
    // the command being moved, so only the type is used.
    if constexpr (std::is_same_v<Payload, doc::command::Run>) {
      return turns().run(std::move(host), std::move(chat), std::move(command));
    } else if constexpr (std::is_same_v<Payload, doc::command::Steer>) {
      return steer(std::move(host), std::move(chat), std::move(command));
    } else if constexpr (std::is_same_v<Payload, doc::command::Interrupt>) {
      return interrupt(std::move(host), std::move(chat), std::move(command));
    } else {
      // A payload type added to the variant without a branch of its own stops the build here.
      static_assert(std::is_same_v<Payload, doc::command::RespondInput>);
      return answer(std::move(host), std::move(chat), std::move(command));
    }
  };
  auto handled = std::visit(handle, static_cast<const doc::SessionCommandPayload::variant&>(command.payload));
  co_return co_await std::move(handled);
}

rt::Awaitable<Result<CommandOutcome>> ChatCommands::steer(HostPtr host, ChatPtr chat, doc::SessionCommandEntry command) {
  const auto& chat_id = chat->chat_id;
  const auto& payload = std::get<doc::command::Steer>(command.payload);
  auto table_holder = this->table();
  auto& table = *table_holder;
  // The link resolver works on a SessionStart, so the prompt passes through a temporary one. From
  // here on the resolved text is used, not payload.prompt.
  harness::SessionStart holder;
  holder.prompt = payload.prompt;
  if (auto uploads = host->uploads()) resolve_pending_links(*uploads, holder);
  std::string text = std::move(holder.prompt);

  // Set when a turn is running but its runtime view is missing, not running or not accepting
  // turns. With no turn running it stays false, and should_hold_send alone decides.
  bool must_wait = false;
  if (table.is_turn_running(chat_id)) {
    auto live = table.runtime_view(chat_id);
    must_wait = !live || !live->running || !live->accepts_turns;
  }
  // Blank text is not parked by this check; it goes straight on to steer_turn.
  const bool has_text = !tessarin::text::trim(text).empty();
  bool hold = false;
  if (has_text) {
    hold = must_wait;
    if (!hold) hold = co_await sessions::should_hold_send(table, chat_id, std::nullopt, std::nullopt);
  }
  // Copies the text, because the paths after it may still need it. Without a message id each call
  // makes a new one, so a steer should be parked through a single call.
  auto park_steer = [&]() -> HeldSend {
    return HeldSend{payload.message_id.value_or(harness::new_uuid_string()), text, command.issued_at, true,
                    std::nullopt};
  };
  if (hold) {
    // The closure owns host and chat through shared pointers and carries its own copy of the send,
    // so the blocking job depends on nothing in this frame.
    auto park = [host, chat, send = park_steer()]() mutable { return sessions::hold_send(*host, *chat, std::move(send)); };
    auto parked = co_await rt::run_blocking(std::move(park));
    if (!parked) co_return fail(std::move(parked.error()));
    co_return applied(resolution::held);
  }

  sessions::SteerRequest request{chat_id, text, payload.message_id, command.issued_at};
  auto steered = co_await table.steer_turn(std::move(request));
  if (!steered) co_return fail(std::move(steered.error()));
  switch (*steered) {
    case sessions::SteerOutcome::Delivered:
      resume_queue(*chat, command);
      co_return applied();
    // steer_turn can still answer Held after the check above let the steer through. The text is
    // then parked in the same way, and the queue is sent at once instead of waiting for another
    // command to trigger it.
    case sessions::SteerOutcome::Held: {
      auto park = [host, chat, send = park_steer()]() mutable { return sessions::hold_send(*host, *chat, std::move(send)); };
      auto parked = co_await rt::run_blocking(std::move(park));
      if (!parked) co_return fail(std::move(parked.error()));
      co_await dochost::send_queued_messages(host, chat);
      co_return applied(resolution::held_for_update);
    }
    case sessions::SteerOutcome::NoLiveTurn:
      break;
  }
  // With no live turn, the user's message is written before the new turn is started. If the write
  // fails the command fails and no turn starts; a steer without a message id writes nothing here.
  if (payload.message_id) {
    auto write = [host, chat, id = *payload.message_id, text, at = command.issued_at] {
      return write_user_message(*host, *chat, id, text, at);
    };
    auto written = co_await rt::run_blocking(std::move(write));
    if (!written) co_return fail(std::move(written.error()));
  }
  auto fallback = turns().fallback_request(chat_id, text);
  if (!fallback) co_return rejected(resolution::no_prior_run);
  // The harness named in the fallback request wins; the chat's own kind is used only when the
  // request names none.
  const auto kind = fallback->harness.value_or(turns().chat_harness_kind(chat_id));
  std::optional<std::string> message_id = payload.message_id;
  auto started = co_await turns().start_turn(chat_id, kind, std::move(*fallback), std::move(message_id));
  if (!started) co_return fail(std::move(started.error()));
  resume_queue(*chat, command);
  co_return applied(resolution::queued_as_new_turn);
}

rt::Awaitable<Result<CommandOutcome>> ChatCommands::interrupt(HostPtr host, ChatPtr chat,
                                                              doc::SessionCommandEntry command) {
  const auto& chat_id = chat->chat_id;
  auto table_holder = this->table();
  auto& table = *table_holder;
  const auto& clock = host->clock();
  const auto began = clock.now();
  // Earlier prompts get a moment to be handled first, so that the Stop
  // ends the turn they start rather than being overtaken by it.
  for (;;) {
    // The limit is chosen again on each pass but measured from the same start. If an earlier
    // prompt starts its turn 5 seconds in, the limit drops from 15 to 2 seconds and the wait ends
    // at that check.
    const auto limit = table.is_turn_running(chat_id) ? std::chrono::seconds(2) : std::chrono::seconds(15);
    if (clock.now() - began >= limit) break;
    auto commands = chat->doc->read_commands();
    if (!commands) break;
    auto self = std::find_if(commands->begin(), commands->end(), [&](const auto& c) { return c.id == command.id; });
    // Only commands listed before this one are waited for, so a Stop that is no longer in the list
    // has nothing to wait for and goes ahead.
    if (self == commands->end()) break;
    bool earlier = std::any_of(commands->begin(), self, [](const doc::SessionCommandEntry& c) {
      return c.status == doc::CommandStatus::Pending && dochost::is_turn_command(c);
    });
    if (!earlier) break;
    co_await rt::sleep(clock, dochost::command_poll);
  }
  // Set before the cancelling below and before the next suspension, so that a prompt handled from
  // now on already finds this Stop in handle_command.
  chat->set_last_acted_stop(command.id);
  if (auto commands = chat->doc->read_commands()) {
    auto self = std::find_if(commands->begin(), commands->end(), [&](const auto& c) { return c.id == command.id; });
    if (self != commands->end()) {
      // The span ends just before this command, so prompts queued after the Stop are left alone.
      auto ids = pending_prompt_ids(std::span(commands->begin(), self));
      if (!ids.empty()) table.cancel_messages(chat_id, ids);
    }
  }

  // Held until the coroutine returns, so pausing, cancelling and stopping happen as one step for
  // whoever else takes the send lock.
  auto send_guard = co_await chat->send_lock.lock();
  std::uint32_t resume = 0;
  // Stays 0 without a resume table. A 2 takes the stopping branch even when nothing runs, a 1 with
  // nothing running only pauses the queue and cancels held sends, and a 0 with nothing running
  // changes neither.
  if (auto resumes = table.limit_resumes()) resume = resumes->take(chat_id);
  if (resume == 2 || table.is_turn_running(chat_id) || table.runtime_busy(chat_id) || table.turn_starting(chat_id)) {
    // The pause comes first, before the awaits that cancel the held sends and stop the turn.
    chat->queue_paused.store(true);
    auto cancel = [host, chat] { sessions::cancel_held_sends(*host, *chat); };
    (void)co_await rt::run_blocking(std::move(cancel));
    auto stopped = co_await table.stop_chat_turn(chat_id);
    // A failed stop lifts the pause again, so the queue is not left paused by a command that
    // reports an error.
    if (!stopped) {
      chat->queue_paused.store(false);
      co_return fail(std::move(stopped.error()));
    }
    // When there was no turn to stop the pause is lifted too, unless resume was 2, in which case
    // it remains.
    if (!*stopped && resume != 2) chat->queue_paused.store(false);
  } else if (resume == 1) {
    chat->queue_paused.store(true);
    auto cancel = [host, chat] { sessions::cancel_held_sends(*host, *chat); };
    (void)co_await rt::run_blocking(std::move(cancel));
  }
  co_return applied();
}

rt::Awaitable<Result<CommandOutcome>> ChatCommands::answer(HostPtr, ChatPtr chat, doc::SessionCommandEntry command) {
  const auto& chat_id = chat->chat_id;
  auto& payload = std::get<doc::command::RespondInput>(command.payload);
  // What an agent queued is judged here, where the request lives, whatever
  // device queued it: it answers only a question its agent waits on, never
  // a permission or approval request, and never in its own chat.
  if (command.agent) {
    std::optional<std::string> refusal;
    if (command.agent->chat_id == chat_id) refusal = api::own_chat_input_text();
    else if (table()->refuses_agent_answer(chat_id, payload.request_id)) refusal = api::approval_input_text();
    if (refusal) {
      LOG_INFO(log_target, "refused an agent's answer", {"chat", chat_id}, {"command", command.id},
               {"request", payload.request_id}, {"device", command.agent->device_id});
      co_return rejected(*refusal);
    }
  }
  // The waiting agent gets the first chance. Everything below handles a request that no live
  // session took, using what the chat's document still holds.
  if (table()->answer_input(chat_id, payload.request_id, payload.answers)) co_return applied();
  // If the messages cannot be read, a null pointer is passed on, which finds nothing, so the
  // answer is rejected as having no pending input.
  auto find = [chat, request_id = payload.request_id] {
    auto messages = chat->doc->read_messages();
    return find_pending_input(messages ? &*messages : nullptr, request_id);
  };
  auto found = co_await rt::run_blocking(std::move(find));
  if (!found || !*found) co_return rejected(resolution::no_pending_input);
  // Built with an empty prompt, as only the run configuration is wanted; the answer text is filled
  // in below.
  auto request = turns().fallback_request(chat_id, {});
  if (!request) co_return rejected(resolution::no_input_no_run);
  request->prompt = input_answer_text(**found, payload.answers);
  // Marks the question resolved before the new turn starts, so that a repeated answer no longer
  // finds it pending. A failure here is only logged and the turn starts anyway.
  auto resolve = [chat, request_id = payload.request_id] {
    // The part's id is what the document marks; find it again by request.
    auto messages = chat->doc->read_messages();
    if (!messages) return Result<bool>(fail(std::move(messages.error())));
    for (auto m = messages->rbegin(); m != messages->rend(); ++m)
      for (const auto& part : m->parts)
        if (const auto* input = std::get_if<doc::part::Input>(&part); input && input->request_id == request_id)
          return chat->doc->mark_part_resolved(input->id);
    return Result<bool>(false);
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  if (!resolved)
    LOG_WARN(log_target, "orphaned input resolve failed", {"chat", chat_id}, {"request", payload.request_id},
             {"error", resolved.error().chain_text()});
  const auto kind = request->harness.value_or(turns().chat_harness_kind(chat_id));
  // No message id is passed, since an answer command carries none.
  auto started = co_await turns().start_turn(chat_id, kind, std::move(*request), std::nullopt);
  if (!started) co_return fail(std::move(started.error()));
  co_return applied(resolution::answered_as_new_turn);
}

}  // namespace tessarin::engine::commands
