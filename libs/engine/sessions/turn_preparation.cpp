/*
 * Takes a run command through its stages in order, each reading or amending one shared `Run`
 * record, until the turn starts or the message is held. The first stage that returns an error ends
 * the run with that error; project setup and the configuration backfill return nothing and so
 * cannot stop it. The agent kind is settled once, after the worktree and setup stages, and handed
 * to the later ones. Once the turn has started, the queue pause is lifted, unless the command list
 * shows that a stop issued later has already acted.
 */
#include "engine/sessions/turn_preparation.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "engine/sessions/markers.hpp"

namespace tessarin::engine::sessions {

namespace {

constexpr std::string_view log_target = "tessarin_engine::sessions";

dochost::CommandOutcome applied(std::optional<std::string_view> text = std::nullopt) {
  return {doc::CommandStatus::Applied, text ? std::optional<std::string>(std::string(*text)) : std::nullopt};
}

}  // namespace

// Order is the position in the chat's command list, not a timestamp: in the list a, stop, b, the
// command a gives true and b gives false. An unreadable list, an id that is not in it, or the
// stop's own id gives false.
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

void resume_queue(dochost::OpenChat& chat, const doc::SessionCommandEntry& command) {
  if (auto stop = chat.last_acted_stop(); stop && issued_before_stop(*chat.doc, command.id, *stop)) return;
  chat.queue_paused.store(false);
}

std::shared_ptr<TurnPreparation> TurnPreparation::create(TurnLinks links) {
  return std::shared_ptr<TurnPreparation>(new TurnPreparation(std::move(links)));
}

doc::HarnessKind TurnPreparation::chat_harness_kind(std::string_view chat_id) const {
  if (links_.registry)
    if (auto config = links_.registry->chat_config(chat_id)) return config->harness;
  if (auto last = table()->last_run_request(chat_id); last && last->harness) return *last->harness;
  return doc::HarnessKind::ClaudeCode;
}

std::optional<harness::SessionStart> TurnPreparation::fallback_request(std::string_view chat_id,
                                                                      std::string text) const {
  return table()->run_request_for(chat_id, std::move(text));
}

// Tests `with_registry` first because `links_.registry` may be null. A configuration already
// stored is left as it is, and a failed write is only logged, so the run goes on.
void TurnPreparation::backfill_run_config(const Run& run, doc::HarnessKind kind) {
  const auto& chat_id = run.chat->chat_id;
  const auto& request = run.request;
  if (run.with_registry && !links_.registry->chat_config(chat_id)) {
    doc::ChatConfig config{kind, request.model, request.reasoning, request.model_options, request.sandbox};
    if (auto r = links_.registry->set_chat_config(chat_id, config); !r)
      LOG_WARN(log_target, "run-config backfill failed", {"chat", chat_id}, {"error", r.error().chain_text()});
  }
}

rt::Awaitable<Result<dochost::CommandOutcome>> TurnPreparation::run(HostPtr host, ChatPtr chat,
                                                                    doc::SessionCommandEntry command) {
  const auto& payload = std::get<doc::command::Run>(command.payload);
  // `Run` keeps references to the command and its payload; both live in this coroutine's by-value
  // parameter, so they stay valid across each `co_await` below.
  Run run{.host = host, .chat = chat, .command = command, .payload = payload,
          .request = to_session_start(payload.request)};
  take_held_request(run);
  // An agent's attachments were judged at the door: read only within the
  // folders they were judged in.
  run.request.attachment_reach.by = command.agent ? doc::AttachedBy::Agent : doc::AttachedBy::Person;
  if (auto uploads = host->uploads()) resolve_pending_links(*uploads, run.request);
  run.with_registry = links_.registry && host->standalone() == 0;

  if (auto made = co_await worktree(run); !made) co_return fail(std::move(made.error()));
  if (auto stamped = co_await stamp_chat_space(run); !stamped) co_return fail(std::move(stamped.error()));
  co_await project_setup(run);

  const auto kind = run.request.harness.value_or(chat_harness_kind(chat->chat_id));
  backfill_run_config(run, kind);

  auto held = co_await hold_send_stage(run, kind);
  if (!held) co_return fail(std::move(held.error()));
  // Returns before `resume_queue`, so a held message does not lift the queue pause here.
  if (*held) co_return applied(resolution::held);

  if (auto started = co_await write_and_start(run, kind); !started) co_return fail(std::move(started.error()));
  resume_queue(*chat, command);
  co_return applied();
}

}  // namespace tessarin::engine::sessions
