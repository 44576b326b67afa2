#include "engine/dochost/queued_delivery.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queue_common.hpp"

namespace tessarin::engine::dochost {

namespace {

// The command handler takes the chat's folder from its row when the
// request names none.
doc::RunRequest fallback_request(const doc::QueuedMessageEntry& message) { return message.request; }

// What the run of queued delivery did under `send_lock`.
enum class HeadState : std::uint8_t { Nothing, Expired, AwaitsBytes, Send, Failed };

// The transcript's form of a head whose upload bytes never came: the
// user's text, with the failure the command path gives such a run.
doc::SessionMessageEntry failed_message(const DocHost& host, const doc::QueuedMessageEntry& head) {
  doc::SessionMessageEntry message;
  message.id = head.id;
  message.role = doc::MessageRole::User;
  message.created_at = head.issued_at;
  message.device_id = host.device_id();
  message.status = doc::MessageStatus::Complete;
  message.parts.push_back(doc::part::Text{"t0", head.request.prompt});
  message.parts.push_back(doc::part::Error{"e1", std::string(attachments_lost_resolution)});
  return message;
}

// Whether the head of the queue carries a gate (an edit lease that may
// run out, a review).
bool head_may_change(const OpenChat& chat) {
  auto queue = chat.doc->read_queue();
  return !queue.empty() && queue.front().delivery_gate.has_value();
}

}  // namespace

void forget_held_prompt(OpenChat& chat, std::string_view message_id) {
  std::lock_guard runs(chat.held_runs_mu);
  if (auto it = chat.held_run_requests.find(message_id); it != chat.held_run_requests.end())
    chat.held_run_requests.erase(it);
  std::lock_guard steers(chat.held_steers_mu);
  std::erase(chat.held_steers, message_id);
}

bool has_pending_prompt(const OpenChat& chat) {
  auto commands = chat.doc->read_pending_commands();
  if (!commands) return false;
  for (const auto& c : *commands) {
    if (c.status != doc::CommandStatus::Pending) continue;
    if (std::holds_alternative<doc::command::Run>(c.payload) || std::holds_alternative<doc::command::Steer>(c.payload))
      return true;
  }
  return false;
}

doc::RunRequest message_run_request(doc::RunRequest start, const doc::QueuedMessageEntry& message) {
  doc::RunRequest request = message.request;
  request.harness = start.harness;
  request.model = std::move(start.model);
  request.reasoning = start.reasoning;
  request.model_options = std::move(start.model_options);
  request.cwd = std::move(start.cwd);
  request.sandbox = start.sandbox;
  request.auto_approve = start.auto_approve;
  return request;
}

std::vector<doc::SessionCommandEntry> commands_for_message(const DocHost& host, OpenChat& chat,
                                                           const doc::QueuedMessageEntry& message, SendMode mode,
                                                           bool turn_running) {
  const std::int64_t now = host.clock().wall_ms();
  std::optional<doc::CommandBasedOn> based_on;
  if (auto last = chat.doc->last_message_id()) based_on = doc::CommandBasedOn{std::move(*last), std::nullopt};
  auto entry = [&](doc::SessionCommandPayload payload) {
    doc::SessionCommandEntry c;
    c.id = new_queue_id();
    c.payload = std::move(payload);
    c.issued_by = host.device_id();
    c.issued_at = now;
    c.expires_at = now + doc::command_lifetime_ms;
    c.based_on = based_on;
    c.agent = message.agent;
    return c;
  };
  std::vector<doc::SessionCommandEntry> out;
  if (mode == SendMode::SteerNow) {
    out.push_back(entry(doc::command::Steer{message.request.prompt, message.id}));
    return out;
  }
  if (mode == SendMode::SendNow && turn_running) out.push_back(entry(doc::command::Interrupt{}));
  std::optional<doc::RunRequest> request;
  {
    std::lock_guard lock(chat.held_runs_mu);
    if (auto it = chat.held_run_requests.find(message.id); it != chat.held_run_requests.end())
      request = message_run_request(it->second, message);
  }
  auto probe = host.session_probe();
  if (!request && probe) request = probe->run_request(chat.chat_id, message);
  if (!request) request = fallback_request(message);
  // The message keeps its id as the transcript's user message.
  out.push_back(entry(doc::command::Run{std::move(*request), message.id}));
  return out;
}

std::shared_ptr<const SessionProbe> DocHost::session_probe() const {
  return opts_.sessions ? opts_.sessions->probe() : nullptr;
}

void DocHost::unarchive_on_send(std::string_view chat_id) {
  if (opts_.standalone != 0 || !opts_.registry) return;
  (void)opts_.registry->unarchive_chat(chat_id);
}

bool takes_a_prompt(const OpenChat& chat, const SessionProbe& probe) {
  if (probe.turn_running(chat.chat_id) || probe.resume_on_its_way(chat.chat_id) || has_pending_prompt(chat)) return false;
  return !chat.queue_paused.load(std::memory_order_acquire) && !probe.held_for_usage_limit(chat.chat_id);
}

Result<bool> take_into_commands(const DocHost& host, OpenChat& chat, const std::string& entry_id,
                                std::vector<std::string>* made) {
  auto build = [&](const doc::QueuedMessageEntry& m) {
    auto built = commands_for_message(host, chat, m, SendMode::Queued, false);
    if (made)
      for (const auto& c : built) made->push_back(c.id);
    return built;
  };
  auto taken = chat.doc->take_queued_into_commands(entry_id, build);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) forget_held_prompt(chat, entry_id);
  return taken->has_value();
}

rt::Awaitable<void> send_queued_messages(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat) {
  if (host->shutdown_token().is_cancelled()) co_return;
  auto probe = host->session_probe();
  if (!probe) co_return;
  if (!host->hosts_chat(chat->chat_id)) co_return;

  // While a turn runs only an edit lease that ran out changes the head:
  // looked at here, so a reply's every change spares the blocking pool.
  const auto busy = [&] { return probe->turn_running(chat->chat_id) || probe->resume_on_its_way(chat->chat_id); };
  if (busy() && !head_may_change(*chat)) co_return;
  auto held = co_await chat->send_lock.lock();
  if (chat->queue_paused.load(std::memory_order_acquire)) co_return;
  if (probe->held_for_usage_limit(chat->chat_id)) co_return;

  // The head, what to do with it and, when it goes, its move into the
  // commands and the queue's publication: one job on the blocking pool.
  auto decide = [host, chat, probe]() -> Result<HeadState> {
    auto queue = chat->doc->read_queue();
    if (queue.empty()) return HeadState::Nothing;
    auto& head = queue.front();
    if (head.delivery_gate) {
      const auto* editing = std::get_if<doc::gate::Editing>(&*head.delivery_gate);
      if (!editing) return HeadState::Nothing;  // a review still owed holds every message behind it
      if (editing->expires_at_ms > host->clock().wall_ms()) {
        host->schedule_lease_expiry(chat, head.id, editing->lease_id, editing->expires_at_ms);
        return HeadState::Nothing;
      }
      doc::gate::ReviewRequired review{editing->lease_id, editing->owner_device_id, host->clock().wall_ms(),
                                       editing->base_text_hash};
      (void)chat->doc->set_delivery_gate(head.id, review);
      host->publish_queue(*chat);
      return HeadState::Expired;
    }
    // Asked again here: a pause or a usage-limit hold that came while this
    // job waited for the pool holds the message too.
    if (!takes_a_prompt(*chat, *probe)) return HeadState::Nothing;
    if (!missing_queued_attachments(*host, head).empty()) {
      if (!attachments_overdue(head.issued_at, host->clock().wall_ms())) {
        LOG_INFO(queue_log_target, "queued row held: attachment bytes in transit", {"chat", chat->chat_id},
                 {"row", head.id});
        return HeadState::AwaitsBytes;
      }
      // It holds the queue no longer: it fails where the user sees it, and
      // the change runs delivery again for the message behind it.
      LOG_WARN(queue_log_target, "queued row failed: attachments never arrived", {"chat", chat->chat_id},
               {"row", head.id});
      auto build = [&](const doc::QueuedMessageEntry& m) { return failed_message(*host, m); };
      auto taken = chat->doc->take_queued_into_transcript(head.id, build);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return HeadState::Nothing;
      forget_held_prompt(*chat, head.id);
      host->publish_queue(*chat);
      return HeadState::Failed;
    }
    auto taken = take_into_commands(*host, *chat, head.id, nullptr);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return HeadState::Nothing;
    host->publish_queue(*chat);
    return HeadState::Send;
  };
  // What left the queue is kept in the same job: the drain that carries
  // the command out finds it stored.
  struct Delivered {
    HeadState state = HeadState::Nothing;
    Result<void> kept;
  };
  auto deliver = [host, chat, decide = std::move(decide)]() -> Result<Delivered> {
    auto state = decide();
    if (!state) return std::unexpected(state.error());
    if (*state != HeadState::Expired && *state != HeadState::Send && *state != HeadState::Failed)
      return Delivered{*state, {}};
    return Delivered{*state, host->make_durable(*chat)};
  };
  auto delivered = co_await rt::run_blocking(std::move(deliver));
  if (!delivered) {
    // Nothing left the queue; it waits until the user sends or prompts again.
    LOG_WARN(queue_log_target, "queued send failed", {"chat", chat->chat_id}, {"error", delivered.error().message()});
    chat->queue_paused.store(true, std::memory_order_release);
    co_return;
  }
  const HeadState state = delivered->state;
  if (state == HeadState::AwaitsBytes) ensure_attachment_wait(host, chat);
  if (!delivered->kept && (state == HeadState::Send || state == HeadState::Failed))
    LOG_WARN(queue_log_target, "queued send not stored", {"chat", chat->chat_id},
             {"error", delivered->kept.error().message()});
}

}  // namespace tessarin::engine::dochost
