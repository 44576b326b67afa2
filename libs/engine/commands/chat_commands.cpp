#include "engine/commands/chat_commands.hpp"

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <variant>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/commands/held_sends.hpp"
#include "engine/commands/worktree_reuse.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/queued_delivery.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/sessions/transcript.hpp"
#include "harness/adapter/helpers.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::commands {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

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

// Whether the command comes before the interrupt that acted last.
bool issued_before_stop(const doc::ChatDoc& doc, std::string_view command_id, std::string_view stop_id) {
  auto commands = doc.read_commands();
  if (!commands) return false;
  auto index_of = [&](std::string_view id) {
    return std::find_if(commands->begin(), commands->end(), [&](const auto& c) { return c.id == id; });
  };
  auto self = index_of(command_id);
  auto stop = index_of(stop_id);
  return self != commands->end() && stop != commands->end() && self < stop;
}

// A prompt carried out lets the queue go on again, unless a Stop that came
// after it acted meanwhile: that Stop's pause holds.
void resume_queue(dochost::OpenChat& chat, const doc::SessionCommandEntry& command) {
  if (auto stop = chat.last_acted_stop(); stop && issued_before_stop(*chat.doc, command.id, *stop)) return;
  chat.queue_paused.store(false);
}

// Pending upload references that have arrived, replaced by their files.
void resolve_pending_links(const dochost::PendingUploads& uploads, harness::SessionStart& request) {
  for (auto& attachment : request.attachments)
    if (auto path = uploads.resolve(attachment)) attachment = *path;
  for (const auto& ref : dochost::pending_refs_in_text(request.prompt)) {
    auto path = uploads.resolve(ref);
    if (!path) continue;
    for (auto at = request.prompt.find(ref); at != std::string::npos; at = request.prompt.find(ref, at + path->size()))
      request.prompt.replace(at, ref.size(), *path);
  }
}

// Writes the prompt as the user's message unless it is there; blocking.
Result<void> write_user_message(dochost::DocHost& host, dochost::OpenChat& chat, const std::string& message_id,
                                const std::string& text, std::int64_t issued_at) {
  auto at = std::min(host.clock().wall_ms(), issued_at);
  return sessions::user_message_if_new(*chat.doc, message_id, text, at, host.device_id());
}

}  // namespace

std::shared_ptr<ChatCommands> ChatCommands::create(CommandServices services) {
  return std::shared_ptr<ChatCommands>(new ChatCommands(std::move(services)));
}

doc::HarnessKind ChatCommands::chat_harness_kind(std::string_view chat_id) const {
  if (services_.registry)
    if (auto config = services_.registry->chat_config(chat_id)) return config->harness;
  if (auto last = table()->last_run_request(chat_id); last && last->harness) return *last->harness;
  return doc::HarnessKind::ClaudeCode;
}

std::optional<harness::SessionStart> ChatCommands::fallback_request(std::string_view chat_id, std::string text) const {
  return table()->run_request_for(chat_id, std::move(text));
}

rt::Awaitable<Result<CommandOutcome>> ChatCommands::handle_command(std::shared_ptr<dochost::OpenChat> chat,
                                                                   doc::SessionCommandEntry command) {
  auto host = services_.host.lock();
  auto held_table = table();
  if (!host || !held_table) co_return fail("the engine is shutting down");
  const bool prompt = dochost::is_turn_command(command);
  if (prompt && command.agent && command.agent->device_id != host->device_id() && services_.registry &&
      host->standalone() == 0) {
    if (auto refusal = services_.registry->refuse_remote_start(command.agent->device_id)) {
      LOG_INFO(log_target, "refused an agent's prompt from another device", {"chat", chat->chat_id},
               {"command", command.id}, {"refusal", *refusal});
      co_return rejected(*refusal);
    }
  }
  if (prompt) {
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
    if constexpr (std::is_same_v<Payload, doc::command::Run>) {
      return run(std::move(host), std::move(chat), std::move(command));
    } else if constexpr (std::is_same_v<Payload, doc::command::Steer>) {
      return steer(std::move(host), std::move(chat), std::move(command));
    } else if constexpr (std::is_same_v<Payload, doc::command::Interrupt>) {
      return interrupt(std::move(host), std::move(chat), std::move(command));
    } else {
      static_assert(std::is_same_v<Payload, doc::command::RespondInput>);
      return answer(std::move(host), std::move(chat), std::move(command));
    }
  };
  auto handled = std::visit(handle, static_cast<const doc::SessionCommandPayload::variant&>(command.payload));
  co_return co_await std::move(handled);
}

rt::Awaitable<Result<CommandOutcome>> ChatCommands::run(HostPtr host, ChatPtr chat, doc::SessionCommandEntry command) {
  const auto& chat_id = chat->chat_id;
  auto& payload = std::get<doc::command::Run>(command.payload);
  auto request = sessions::to_session_start(payload.request);
  {
    // A run held while another turn ran comes back from the queue as a
    // plain message: it keeps the request it was sent with.
    std::lock_guard lock(chat->held_runs_mu);
    if (auto held = chat->held_run_requests.extract(payload.message_id)) {
      auto prompt = std::move(request.prompt);
      auto attachments = std::move(request.attachments);
      request = std::move(held.mapped());
      request.prompt = std::move(prompt);
      request.attachments = std::move(attachments);
    }
  }
  if (auto uploads = host->uploads()) resolve_pending_links(*uploads, request);
  const bool with_registry = services_.registry && host->standalone() == 0;

  std::optional<repos::CreatedWorktree> made;
  if (payload.request.worktree) {
    const auto spec = *payload.request.worktree;
    std::optional<std::string> reuse;
    if (with_registry) {
      auto cwd = services_.registry->chat_cwd(chat_id);
      if (cwd && is_worktree_of(*cwd, spec.repo_path)) reuse = cwd;
    }
    if (reuse) {
      LOG_INFO(log_target, "worktree spec: reusing the chat's existing worktree", {"chat", chat_id}, {"cwd", *reuse});
      request.cwd = *reuse;
    } else {
      if (!services_.repos) co_return fail("repos engine not wired");
      std::filesystem::path repo = spec.repo_path;
      auto created = co_await repos::add_git_worktree(*services_.repos, std::move(repo), spec.base);
      if (!created) co_return fail(std::move(created.error()));
      LOG_INFO(log_target, "worktree materialized for run", {"chat", chat_id}, {"path", created->path},
               {"branch", created->branch});
      request.cwd = created->path;
      made = std::move(*created);
    }
  }

  if (with_registry) {
    if (auto r = services_.registry->ensure_chat_space(chat_id, request.cwd); !r) co_return fail(std::move(r.error()));
    if (proto::is_home_path(request.cwd))
      if (auto cwd = services_.registry->chat_cwd(chat_id)) request.cwd = *cwd;
    if (made) {
      if (auto r = services_.registry->set_chat_cwd(chat_id, made->path); !r)
        LOG_WARN(log_target, "worktree cwd stamp failed", {"chat", chat_id}, {"error", r.error().chain_text()});
      if (auto r = services_.registry->set_chat_branch(chat_id, made->branch); !r)
        LOG_WARN(log_target, "worktree branch stamp failed", {"chat", chat_id}, {"error", r.error().chain_text()});
    }
  }

  if (const auto& spec = payload.request.worktree; spec && spec->space_id && services_.project_setup) {
    std::optional<std::filesystem::path> worktree;
    if (made) worktree = made->path;
    co_await repos::start_project_setup(*services_.project_setup, with_registry, command.id, chat_id, *spec,
                                        std::move(worktree));
  }

  const auto kind = request.harness.value_or(chat_harness_kind(chat_id));
  if (with_registry && !services_.registry->chat_config(chat_id)) {
    doc::ChatConfig config{kind, request.model, request.reasoning, request.model_options, request.sandbox};
    if (auto r = services_.registry->set_chat_config(chat_id, config); !r)
      LOG_WARN(log_target, "run-config backfill failed", {"chat", chat_id}, {"error", r.error().chain_text()});
  }

  auto holder = table();
  auto running = running_harness(*holder, chat_id);
  bool hold = running && *running != kind;
  if (!hold) hold = co_await should_hold_send(*holder, chat_id, kind, request);
  if (hold) {
    HeldSend send{payload.message_id, request.prompt, command.issued_at, false, request};
    auto park = [host, chat, send = std::move(send)]() mutable { return hold_send(*host, *chat, std::move(send)); };
    auto parked = co_await rt::run_blocking(std::move(park));
    if (!parked) co_return fail(std::move(parked.error()));
    co_return applied(resolution::held);
  }

  if (const auto pause = holder->timings().test_pause_before_user_message) co_await rt::sleep(holder->clock(), *pause);
  // The resume marker goes first, in the same job: a crash once the message
  // stands in the chat must leave a run to resume.
  auto marked = std::make_shared<std::atomic<bool>>(false);
  auto write = [host, chat, holder, marked, kind, request, id = payload.message_id, at = command.issued_at] {
    marked->store(holder->mark_turn_start(chat->chat_id, id, kind, request));
    return write_user_message(*host, *chat, id, request.prompt, at);
  };
  auto written = co_await rt::run_blocking(std::move(write));
  if (!written)
    LOG_WARN(log_target, "canonical user-message write failed", {"chat", chat_id}, {"error", written.error().chain_text()});
  std::optional<std::string> message_id = payload.message_id;
  auto started = co_await start_turn(chat_id, kind, std::move(request), std::move(message_id));
  if (marked->load() && (!started || started->empty())) holder->unmark_turn_start(chat_id);
  else if (marked->load()) (void)holder->take_turn_start_mark(chat_id, payload.message_id);
  if (!started) co_return fail(std::move(started.error()));
  resume_queue(*chat, command);
  co_return applied();
}

rt::Awaitable<Result<CommandOutcome>> ChatCommands::steer(HostPtr host, ChatPtr chat, doc::SessionCommandEntry command) {
  const auto& chat_id = chat->chat_id;
  const auto& payload = std::get<doc::command::Steer>(command.payload);
  auto table_holder = this->table();
  auto& table = *table_holder;
  harness::SessionStart holder;
  holder.prompt = payload.prompt;
  if (auto uploads = host->uploads()) resolve_pending_links(*uploads, holder);
  std::string text = std::move(holder.prompt);

  bool must_wait = false;
  if (table.is_turn_running(chat_id)) {
    auto live = table.runtime_view(chat_id);
    must_wait = !live || !live->running || !live->accepts_turns;
  }
  const bool has_text = !tessarin::text::trim(text).empty();
  bool hold = false;
  if (has_text) {
    hold = must_wait;
    if (!hold) hold = co_await should_hold_send(table, chat_id, std::nullopt, std::nullopt);
  }
  auto park_steer = [&]() -> HeldSend {
    return HeldSend{payload.message_id.value_or(harness::new_uuid_string()), text, command.issued_at, true,
                    std::nullopt};
  };
  if (hold) {
    auto park = [host, chat, send = park_steer()]() mutable { return hold_send(*host, *chat, std::move(send)); };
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
    case sessions::SteerOutcome::Held: {
      auto park = [host, chat, send = park_steer()]() mutable { return hold_send(*host, *chat, std::move(send)); };
      auto parked = co_await rt::run_blocking(std::move(park));
      if (!parked) co_return fail(std::move(parked.error()));
      co_await dochost::send_queued_messages(host, chat);
      co_return applied(resolution::held_for_update);
    }
    case sessions::SteerOutcome::NoLiveTurn:
      break;
  }
  if (payload.message_id) {
    auto write = [host, chat, id = *payload.message_id, text, at = command.issued_at] {
      return write_user_message(*host, *chat, id, text, at);
    };
    auto written = co_await rt::run_blocking(std::move(write));
    if (!written) co_return fail(std::move(written.error()));
  }
  auto fallback = fallback_request(chat_id, text);
  if (!fallback) co_return rejected(resolution::no_prior_run);
  const auto kind = fallback->harness.value_or(chat_harness_kind(chat_id));
  std::optional<std::string> message_id = payload.message_id;
  auto started = co_await start_turn(chat_id, kind, std::move(*fallback), std::move(message_id));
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
    const auto limit = table.is_turn_running(chat_id) ? std::chrono::seconds(2) : std::chrono::seconds(15);
    if (clock.now() - began >= limit) break;
    auto commands = chat->doc->read_commands();
    if (!commands) break;
    auto self = std::find_if(commands->begin(), commands->end(), [&](const auto& c) { return c.id == command.id; });
    if (self == commands->end()) break;
    bool earlier = std::any_of(commands->begin(), self, [](const doc::SessionCommandEntry& c) {
      return c.status == doc::CommandStatus::Pending && dochost::is_turn_command(c);
    });
    if (!earlier) break;
    co_await rt::sleep(clock, dochost::command_poll);
  }
  chat->set_last_acted_stop(command.id);
  if (auto commands = chat->doc->read_commands()) {
    auto self = std::find_if(commands->begin(), commands->end(), [&](const auto& c) { return c.id == command.id; });
    if (self != commands->end()) {
      auto ids = pending_prompt_ids(std::span(commands->begin(), self));
      if (!ids.empty()) table.cancel_messages(chat_id, ids);
    }
  }

  auto send_guard = co_await chat->send_lock.lock();
  std::uint32_t resume = 0;
  if (auto resumes = table.limit_resumes()) resume = resumes->take(chat_id);
  if (resume == 2 || table.is_turn_running(chat_id) || table.runtime_busy(chat_id) || table.turn_starting(chat_id)) {
    chat->queue_paused.store(true);
    auto cancel = [host, chat] { cancel_held_sends(*host, *chat); };
    (void)co_await rt::run_blocking(std::move(cancel));
    auto stopped = co_await table.stop_chat_turn(chat_id);
    if (!stopped) {
      chat->queue_paused.store(false);
      co_return fail(std::move(stopped.error()));
    }
    if (!*stopped && resume != 2) chat->queue_paused.store(false);
  } else if (resume == 1) {
    chat->queue_paused.store(true);
    auto cancel = [host, chat] { cancel_held_sends(*host, *chat); };
    (void)co_await rt::run_blocking(std::move(cancel));
  }
  co_return applied();
}

rt::Awaitable<Result<CommandOutcome>> ChatCommands::answer(HostPtr, ChatPtr chat, doc::SessionCommandEntry command) {
  const auto& chat_id = chat->chat_id;
  auto& payload = std::get<doc::command::RespondInput>(command.payload);
  if (table()->answer_input(chat_id, payload.request_id, payload.answers)) co_return applied();
  auto find = [chat, request_id = payload.request_id] {
    auto messages = chat->doc->read_messages();
    return find_pending_input(messages ? &*messages : nullptr, request_id);
  };
  auto found = co_await rt::run_blocking(std::move(find));
  if (!found || !*found) co_return rejected(resolution::no_pending_input);
  auto request = fallback_request(chat_id, {});
  if (!request) co_return rejected(resolution::no_input_no_run);
  request->prompt = input_answer_text(**found, payload.answers);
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
  const auto kind = request->harness.value_or(chat_harness_kind(chat_id));
  auto started = co_await start_turn(chat_id, kind, std::move(*request), std::nullopt);
  if (!started) co_return fail(std::move(started.error()));
  co_return applied(resolution::answered_as_new_turn);
}

}  // namespace tessarin::engine::commands
