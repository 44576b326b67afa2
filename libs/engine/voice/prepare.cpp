// The preparation of a voice session: choose (or make) the voice chat,
// start realtime on its agent session, register the session and start its
// loop. Preparations run one at a time under the hub's start lock.
#include <algorithm>

#include "base/runtime/errors.hpp"
#include "base/runtime/task.hpp"
#include "engine/voice/voice_tasks.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::engine::voice {

namespace {

using Unexpected = std::unexpected<VoiceUnavailable>;

bool is_voice_chat_id(std::string_view id) {
  return id.size() >= voice_chat_prefix.size() && id.starts_with(voice_chat_prefix);
}

// The voice chat to reuse: this device's newest live voice chat.
std::optional<VoiceChatRow> choose_voice_chat(const std::vector<VoiceChatRow>& rows, const std::string& device_id) {
  std::optional<VoiceChatRow> chosen;
  for (const auto& row : rows) {
    if (!is_voice_chat_id(row.id) || row.device_id != device_id || row.archived) continue;
    // With equal times the later row in the list wins: for creation times 100, 200 and 200 the
    // third row is chosen.
    if (!chosen || row.created_at_ms >= chosen->created_at_ms) chosen = row;
  }
  return chosen;
}

// An empty id counts as no binding, so rows without an agent session are not taken for sharing
// one.
std::optional<std::string> binding_id(const VoiceChatRow& row) {
  if (row.binding && !row.binding->id.empty()) return row.binding->id;
  return std::nullopt;
}

// Step 8: a runtime whose realtime session is over is replaced, once its
// clean-up is done, so that the start below gets a fresh one.
rt::Awaitable<std::optional<VoiceUnavailable>> make_room_for_realtime(VoiceHub& hub, const std::string& chat_id) {
  auto& chats = *hub.chats();
  // The limit covers the wait for clean-ups, polled every 20 ms. It does not bound the stop
  // further down.
  const auto deadline = hub.clock().now() + std::chrono::seconds(8);
  for (;;) {
    // Fetched again on each pass, so a link that was removed or replaced during the wait ends it.
    // A missing or still live link needs no room made.
    auto link = chats.current_link(chat_id);
    if (!link || !link->ended.load()) co_return std::nullopt;
    if (link->cleanups.load() != 0) {
      if (hub.clock().now() >= deadline) co_return VoiceUnavailable::Unsupported;
      co_await rt::sleep(hub.clock(), std::chrono::milliseconds(20));
      continue;
    }
    // Replacing the runtime would cut off the running turn, so the preparation is refused instead.
    if (chats.is_turn_running(chat_id)) co_return VoiceUnavailable::Unsupported;
    auto stopped = co_await chats.stop_chat_session(chat_id);
    if (!stopped) co_return VoiceUnavailable::Unsupported;
    co_return std::nullopt;
  }
}

// Step 10: RealtimeCommand::Start, at most 15 seconds for send and reply.
rt::Awaitable<StartReply> start_realtime(std::shared_ptr<RealtimeLink> link) {
  // Sets no time limit itself; the caller wraps it in one. A closed queue and a dropped reply slot
  // both come back as Protocol.
  auto reply = rt::oneshot<StartReply>();
  RealtimeCommand command = RealtimeStart{std::move(reply.sender), true};
  auto sent = co_await link->commands.send(std::move(command));
  if (!sent) co_return VoiceUnavailable::Protocol;
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return VoiceUnavailable::Protocol;
  co_return std::move(*answer);
}

}  // namespace

Result<std::string> create_voice_chat(VoiceHub& hub, const doc::ChatConfig& config,
                                      const std::optional<HarnessBinding>& binding) {
  // The prefix is what later marks the row as a voice chat for choosing and for clean-up.
  std::string id = std::string(voice_chat_prefix) + harness::new_uuid_string();
  auto created = hub.chats()->create_chat(id, config, binding);
  if (!created) return std::unexpected(std::move(created.error()));
  return id;
}

rt::Awaitable<GrantOutcome> run_voice_chat(std::shared_ptr<VoiceHub> hub, AttemptRequest request,
                                           rt::CancellationToken cancel,
                                           std::shared_ptr<std::optional<std::string>> chat_slot) {
  auto& chats = *hub->chats();
  // Held until this coroutine ends, so no other preparation can register a session between the
  // check below and the registration.
  auto start_guard = co_await hub->start_lock().lock();
  // Read before the long waits and handed to register_session as it was then. Reading it later
  // would hide a change made during the preparation.
  const std::uint64_t epoch = hub->epoch();
  if (hub->has_session()) co_return Unexpected(VoiceUnavailable::Busy);
  // The attempt may have been cancelled while it waited for the lock.
  if (cancel.is_cancelled()) co_return Unexpected(VoiceUnavailable::InvalidLease);

  // Choose the voice chat.
  auto rows = chats.chat_rows();
  if (!rows) co_return Unexpected(VoiceUnavailable::Protocol);
  std::string chat_id;
  if (auto chosen = choose_voice_chat(*rows, hub->device_id()); !chosen) {
    auto made = create_voice_chat(*hub, request.config, std::nullopt);
    if (!made) co_return Unexpected(VoiceUnavailable::Protocol);
    chat_id = std::move(*made);
  } else {
    chat_id = chosen->id;
    if (chats.session_entry_state(chat_id) == SessionEntryState::AwaitingInput)
      (void)co_await chats.stop_chat_session(chat_id);
    // While a turn runs, the chat is used as it is: no superseded chats are removed, it is not
    // rotated and its configuration stays.
    if (!chats.is_turn_running(chat_id)) {
      auto doc = co_await chats.open_chat(chat_id);
      if (!doc) co_return Unexpected(VoiceUnavailable::Protocol);
      auto ids = (*doc)->message_ids();
      if (!ids) co_return Unexpected(VoiceUnavailable::Protocol);
      const std::size_t n = ids->size();
      const auto bound = binding_id(*chosen);
      // Older chats are removed only when the chosen one has messages and a binding. If it is
      // bound to s1, another row of this device bound to s1 is deleted, while rows bound to s2 or
      // to nothing stay.
      if (n > 0 && bound) {
        // Older voice chats of the same agent session are superseded.
        for (const auto& row : *rows) {
          if (row.id == chat_id || !is_voice_chat_id(row.id) || row.device_id != chosen->device_id) continue;
          // A chat with a running turn is passed over now; a later preparation can remove it.
          if (binding_id(row) != bound || chats.is_turn_running(row.id)) continue;
          (void)co_await chats.stop_chat_session(row.id);
          chats.delete_chat_rows(row.id);
          chats.forget_chat_doc(row.id);
        }
      }
      if (n >= voice_chat_rotation) {
        (void)co_await chats.stop_chat_session(chat_id);
        // A full chat is replaced by an empty one that takes over its binding, so the agent
        // session carries on. The old chat then shares that binding, and a later preparation that
        // chooses the new one removes it once the new one has messages.
        std::optional<HarnessBinding> binding;
        if (bound) binding = chosen->binding;
        auto made = create_voice_chat(*hub, request.config, binding);
        if (!made) co_return Unexpected(VoiceUnavailable::Protocol);
        chat_id = std::move(*made);
      } else if (!chosen->config || *chosen->config != request.config) {
        (void)co_await chats.stop_chat_session(chat_id);
        // The session was stopped first because it was started with the old configuration. The
        // loop later compares the row with the configuration read below, so the change has to be
        // stored before that.
        if (!chats.set_chat_config(chat_id, request.config)) co_return Unexpected(VoiceUnavailable::Protocol);
      }
    }
  }
  *chat_slot = chat_id;

  // The chat slot is filled by now, so a failure from here on lets voice_attempt_task stop the
  // chat and delete it if it is empty.
  if (!(co_await chats.codex_available())) co_return Unexpected(VoiceUnavailable::NativeRuntimeUnavailable);
  if (auto refused = co_await make_room_for_realtime(*hub, chat_id)) co_return Unexpected(*refused);
  auto link = co_await chats.start_realtime_session(chat_id);
  if (!link) co_return Unexpected(link.error());
  // Subscribed before Start is sent, so that events caused by the start reach the loop.
  auto link_events = (*link)->events.subscribe();

  auto start_op = start_realtime(*link);
  auto bounded = rt::with_timeout(hub->clock(), std::chrono::seconds(15), std::move(start_op));
  auto started = co_await std::move(bounded);
  if (!started) co_return Unexpected(VoiceUnavailable::Protocol);
  if (const auto* code = std::get_if<VoiceUnavailable>(&*started)) co_return Unexpected(*code);
  auto voices = std::get<std::vector<std::string>>(std::move(*started));
  // Can be checked only now, since the offered voices come with the reply to Start. Without a
  // requested voice there is nothing to check.
  if (request.voice && std::ranges::find(voices, *request.voice) == voices.end())
    co_return Unexpected(VoiceUnavailable::Unsupported);

  if (cancel.is_cancelled()) co_return Unexpected(VoiceUnavailable::InvalidLease);
  auto row = chats.chat_row(chat_id);
  if (!row) co_return Unexpected(VoiceUnavailable::Protocol);
  // The lookup worked but the row is gone: the chat was deleted during the preparation.
  if (!*row) co_return Unexpected(VoiceUnavailable::InvalidLease);
  auto doc = co_await chats.open_chat(chat_id);
  if (!doc) co_return Unexpected(VoiceUnavailable::Protocol);

  // The loop of the previous session holds this lock until its clean-up is over, so the new
  // session cannot overlap with it. The guard then moves into the new loop.
  auto session_guard = co_await hub->session_lock().lock();
  // Waiting for the lock can take long, so the cancellation is checked once more before anything
  // is registered.
  if (cancel.is_cancelled()) co_return Unexpected(VoiceUnavailable::InvalidLease);
  auto registered = hub->register_session(epoch, chat_id);
  if (!registered) co_return Unexpected(registered.error());
  auto [lease, session_cancel] = std::move(*registered);
  hub->spawn([hub, lease, session_cancel]() { return own_deadline_watchdog(hub, lease, session_cancel); });

  std::shared_ptr<std::atomic<bool>> negotiated;
  // The session may have ended since its registration, so the lease is compared before any field
  // is set. Deadline, negotiation and sequence start from a clean state.
  const bool established = hub->with_active([&](ActiveVoice* active) {
    if (!active || active->lease != lease) return false;
    active->host_device_id = hub->device_id();
    active->last_seen = hub->clock().now();
    active->confirm_deadline.reset();
    active->negotiation.reset();
    active->last_sequence = 0;
    active->confirmed = false;
    // A new flag for each session, shared with the loop, which reads it at the end to decide
    // whether the chat was used.
    active->negotiated = std::make_shared<std::atomic<bool>>(false);
    negotiated = active->negotiated;
    active->link = *link;
    active->state.voice = request.voice;
    active->state.voices = voices;
    return true;
  });
  if (!established) co_return Unexpected(VoiceUnavailable::InvalidLease);
  (*link)->ownership.claim(session_cancel, lease.generation);

  api::VoiceGrant grant{.lease = {hub->device_id(), lease}, .chat_id = chat_id, .voices = voices};
  // Device, folder and configuration are the row's values at the start. The loop ends the session
  // when the row no longer matches them.
  SessionLoopStart loop{.chat_id = chat_id,
                        .device_id = (*row)->device_id,
                        .cwd = (*row)->cwd,
                        .config = (*row)->config,
                        .lease = lease,
                        .hub = hub,
                        .session_guard = std::move(session_guard),
                        .session_cancel = session_cancel,
                        .attempt_cancel = cancel,
                        .link = *link,
                        .link_events = std::move(link_events),
                        .doc = *doc,
                        .session_changes = chats.session_changes(),
                        .negotiated = negotiated};
  // The closure shares this object and moves its content out when called, so it may be called only
  // once.
  auto loop_start = std::make_shared<SessionLoopStart>(std::move(loop));
  hub->spawn([loop_start]() { return run_remote_voice(std::move(*loop_start)); });
  co_return grant;
}

rt::Awaitable<void> voice_attempt_task(std::shared_ptr<VoiceHub> hub, api::AttemptKey key, AttemptRequest request,
                                       rt::CancellationToken cancel) {
  auto chat_slot = std::make_shared<std::optional<std::string>>();
  auto op = run_voice_chat(hub, request, cancel, chat_slot);
  // Bounds the whole preparation, waits for locks included, on top of the shorter limits inside
  // it.
  auto run = rt::with_timeout(hub->clock(), std::chrono::seconds(60), std::move(op));
  // Cancellation wraps the time limit, so the two can be told apart below: a cancelled attempt
  // gives InvalidLease, a timeout keeps the initial Protocol.
  auto cancellable = rt::with_cancel(cancel, std::move(run));
  auto raced = co_await std::move(cancellable);
  GrantOutcome outcome = Unexpected(VoiceUnavailable::Protocol);
  if (raced) {
    outcome = std::move(*raced);
  } else if (rt::is_cancelled(raced.error())) {
    outcome = Unexpected(VoiceUnavailable::InvalidLease);
  }

  if (!outcome && *chat_slot) {
    auto& chats = *hub->chats();
    const std::string chat_id = **chat_slot;
    auto row = chats.chat_row(chat_id);
    if (row && *row) {
      hub->stop_chat(chat_id);
      if (!chats.is_turn_running(chat_id)) (void)co_await chats.stop_chat_session(chat_id);
      auto doc = co_await chats.open_chat(chat_id);
      if (doc) {
        auto ids = (*doc)->message_ids();
        // A reused chat that has messages survives a failed attempt. If the ids cannot be read,
        // the chat is kept too.
        if (ids && ids->empty()) chats.delete_chat_rows(chat_id);
      }
    }
  }
  // Published after the clean-up, so whoever sees the failure finds the chat already stopped.
  if (outcome) {
    hub->attempts().publish(key, AttemptReady{std::move(*outcome)});
  } else {
    hub->attempts().publish(key, AttemptFailed{outcome.error()});
  }
}

}  // namespace tessarin::engine::voice
