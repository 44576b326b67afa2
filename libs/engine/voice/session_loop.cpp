// The loop of a registered voice session: passes the realtime events on to
// the owner, writes final transcripts into the voice chat, keeps the work
// state current, watches the lease and the chat, and when the session ends
// stops the realtime side and removes a voice chat nobody used. Also the
// forwarding of one media negotiation.
#include "base/runtime/select.hpp"
#include "base/runtime/token_source.hpp"
#include "base/text/unicode.hpp"
#include "engine/voice/voice_tasks.hpp"

namespace tessarin::engine::voice {

namespace {

// A tick source for Select: ready once the clock reaches the next tick.
class Ticker {
public:
  // The first tick is due at once, so the lease is checked right at the start of the loop and not
  // after one period.
  Ticker(const rt::Clock& clock, rt::Duration period) : clock_(&clock), period_(period), next_(clock.now()) {}
  bool ready_now() const { return clock_->now() >= next_; }
  rt::Awaitable<void> wait_ready() const { (void)co_await clock_->wait_until(next_); }
  // Moves past the ticks that were missed, so a late loop gets one tick and no burst. With a
  // period of 250, a next tick at 1000 and the clock at 1600, the next one is at 1750. Without
  // this call the ticker would stay ready.
  void take() {
    const auto now = clock_->now();
    while (next_ <= now) next_ += period_;
  }

private:
  const rt::Clock* clock_;
  rt::Duration period_;
  rt::Instant next_;
};

// Gives 0 for kinds not handled here; on_event asks only about partials and playout invalidations.
std::uint64_t event_generation(const api::VoiceEvent& event) {
  if (const auto* p = std::get_if<api::VoicePartial>(&event)) return p->generation;
  if (const auto* p = std::get_if<api::VoiceInvalidatePlayout>(&event)) return p->generation;
  if (const auto* p = std::get_if<api::VoiceClosed>(&event)) return p->generation;
  return 0;
}

struct Loop {
  SessionLoopStart& s;
  // Why the session ended, set by `run` and reported by `finish`. Empty means that no failure is
  // given.
  MaybeReason reason;

  VoiceHub& hub() { return *s.hub; }

  // The tick's checks; a reason ends the session.
  bool lease_holds() {
    if (s.link->ended.load()) return false;
    auto row = hub().chats()->chat_row(s.chat_id);
    if (!row || !*row) return false;
    // The agent session was started with these values, so a change to the row ends the voice
    // session.
    if ((*row)->device_id != s.device_id || (*row)->config != s.config || (*row)->cwd != s.cwd) return false;
    const auto now = hub().clock().now();
    return hub().with_active([&](ActiveVoice* active) {
      if (!active || active->lease != s.lease) return false;
      // The window applies once the session is owned. It is over as soon as the time since
      // last_seen reaches lease_window exactly.
      if (active->owned && now - active->last_seen >= lease_window) return false;
      // Set by negotiate_task when an answer is ready; a session without a deadline passes.
      if (active->confirm_deadline && now >= *active->confirm_deadline) return false;
      return true;
    });
  }

  // The chat's agent state into the session's work; then a snapshot.
  MaybeReason publish_work() {
    const auto entry = hub().chats()->session_entry_state(s.chat_id);
    const api::VoiceWork work = entry == SessionEntryState::AwaitingInput ? api::VoiceWork::AwaitingInput
                                : entry == SessionEntryState::Working     ? api::VoiceWork::Working
                                                                          : api::VoiceWork::Idle;
    // The state is copied inside with_active, together with the lease check, and published after
    // it returns.
    auto state = hub().with_active([&](ActiveVoice* active) -> std::optional<api::VoiceState> {
      if (!active || active->lease != s.lease) return std::nullopt;
      active->state.work = work;
      return active->state;
    });
    if (!state) return VoiceUnavailable::InvalidLease;
    return hub().publish(s.lease, api::VoiceSnapshot{std::move(*state)});
  }

  // A final transcript into the chat; a reason ends the session, and
  // `pass_on` says whether the event goes to the owner.
  MaybeReason promote(const api::VoiceTranscript& t, bool& pass_on) {
    pass_on = false;
    // A transcript of another session is dropped silently and does not end this one.
    if (t.session_id != s.lease.session_id) return std::nullopt;
    if (t.text.size() > max_transcript_bytes || t.session_id.empty() ||
        t.session_id.size() > max_transcript_id_bytes || t.item_id.empty() ||
        t.item_id.size() > max_transcript_id_bytes)
      return VoiceUnavailable::Protocol;
    // Set before the blank check: a blank transcript still goes to the owner but is not written to
    // the chat.
    pass_on = true;
    if (text::trim(t.text).empty()) return std::nullopt;
    const std::string id = promoted_message_id(t.session_id, t.item_id);
    auto ids = s.doc->message_ids();
    if (!ids) return VoiceUnavailable::Protocol;
    // The id is built from session and item, so a transcript delivered again finds its first copy
    // and is not written twice. It is still passed on.
    if (std::ranges::find(*ids, id) != ids->end()) return std::nullopt;
    if (!t.promoted_message_id) {
      if (!s.doc->append_text_message(id, t.role, t.text, hub().clock().wall_ms())) return VoiceUnavailable::Protocol;
      hub().chats()->set_last_message(s.chat_id, t.text);
      return std::nullopt;
    }
    // An id set by the sender claims that the message is already in the chat. Nothing is appended
    // then, but the claim has to hold.
    if (std::ranges::find(*ids, *t.promoted_message_id) == ids->end()) return VoiceUnavailable::Protocol;
    return std::nullopt;
  }

  // One realtime event; a value ends the session (with that reason, or none).
  std::optional<MaybeReason> on_event(api::VoiceEvent event) {
    // The result has two layers. An empty outer optional lets the loop go on; a set one ends it,
    // with a reason or with an empty one.
    const std::uint64_t generation = s.lease.generation;
    if (std::holds_alternative<api::VoiceAudio>(event) || std::holds_alternative<api::VoiceLevel>(event))
      return MaybeReason{VoiceUnavailable::Protocol};
    if (const auto* closed = std::get_if<api::VoiceClosed>(&event)) {
      // A link can serve several sessions, one after another. With a lease of generation 5, a
      // closed event of generation 4 is a leftover and is ignored.
      if (closed->generation != generation) return std::nullopt;
      return closed->reason;
    }
    if (std::holds_alternative<api::VoicePartial>(event) ||
        std::holds_alternative<api::VoiceInvalidatePlayout>(event)) {
      if (event_generation(event) != generation) return std::nullopt;
    }
    if (const auto* final = std::get_if<api::VoiceFinal>(&event)) {
      bool pass_on = false;
      if (auto refused = promote(final->transcript, pass_on)) return MaybeReason{*refused};
      if (!pass_on) return std::nullopt;
    }
    if (auto refused = hub().publish(s.lease, std::move(event))) return MaybeReason{*refused};
    return std::nullopt;
  }

  rt::Awaitable<void> run() {
    Ticker ticker(hub().clock(), std::chrono::milliseconds(250));
    rt::TokenSource session_stopped{s.session_cancel};
    rt::TokenSource attempt_cancelled{s.attempt_cancel};
    rt::Select select;
    for (;;) {
      // The index follows the argument order, from 0 for the session's stop to 4 for the link's
      // events.
      const std::size_t which =
          co_await select.ready(session_stopped, attempt_cancelled, ticker, s.session_changes, s.link_events);
      if (which == 0) {
        reason.reset();
        co_return;
      }
      if (which == 1) {
        reason = VoiceUnavailable::InvalidLease;
        co_return;
      }
      if (which == 2) {
        ticker.take();
        if (!lease_holds()) {
          reason = VoiceUnavailable::InvalidLease;
          co_return;
        }
        continue;
      }
      if (which == 3) {
        // A closed source with an unread change still has that change published first; the session
        // ends on the pass after it.
        if (s.session_changes.is_closed() && !s.session_changes.has_changed()) {
          reason = VoiceUnavailable::Protocol;
          co_return;
        }
        (void)s.session_changes.get();
        if (auto refused = publish_work()) {
          reason = refused;
          co_return;
        }
        continue;
      }
      auto item = s.link_events.try_recv();
      if (!item) continue;
      // Anything but an event means that the stream has a gap or is over. Transcripts could be
      // missing, so the session ends and does not carry on without them.
      if (item->index() != 0) {
        reason = VoiceUnavailable::Overflow;
        co_return;
      }
      if (auto end = on_event(std::get<0>(std::move(*item)))) {
        reason = *end;
        co_return;
      }
    }
  }

  rt::Awaitable<void> finish() {
    // Comes first, and cancels the session token only while this generation owns the link. If a
    // newer session has claimed it, this does nothing.
    s.link->ownership.release(s.lease.generation);
    auto reply = rt::oneshot<MaybeReason>();
    RealtimeCommand stop = RealtimeStop{std::move(reply.sender)};
    // Link, command and receiver are passed by value, so the coroutine owns them for as long as it
    // runs.
    auto exchange = [](std::shared_ptr<RealtimeLink> link, RealtimeCommand command,
                       rt::OneshotReceiver<MaybeReason> answer) -> rt::Awaitable<void> {
      auto sent = co_await link->commands.send(std::move(command));
      if (sent) (void)co_await answer.recv();
    };
    auto op = exchange(s.link, std::move(stop), std::move(reply.receiver));
    // An agent side that no longer answers holds up the clean-up for at most 8 seconds, and the
    // result is ignored either way.
    auto bounded = rt::with_timeout(hub().clock(), std::chrono::seconds(8), std::move(op));
    (void)co_await std::move(bounded);
    hub().stop_session(s.lease, reason);
    s.attempt_cancel.cancel();
    auto ids = s.doc->message_ids();
    // A chat is unused when it has no messages and media was not negotiated. If the ids cannot be
    // read, the chat is kept.
    if (ids && ids->empty() && !s.negotiated->load()) {
      (void)co_await hub().chats()->stop_chat_session(s.chat_id);
      hub().chats()->delete_chat_rows(s.chat_id);
    }
  }
};

}  // namespace

// The length in front keeps ids apart when they contain colons: session "a:b" with item "c" gives
// "voice:3:a:b:c", session "a" with item "b:c" gives "voice:1:a:b:c".
std::string promoted_message_id(std::string_view session_id, std::string_view item_id) {
  return "voice:" + std::to_string(session_id.size()) + ":" + std::string(session_id) + ":" + std::string(item_id);
}

rt::Awaitable<void> run_remote_voice(SessionLoopStart start) {
  // The loop refers to `start`, which lives in this coroutine's frame until both steps are done.
  Loop loop{start, std::nullopt};
  co_await loop.run();
  co_await loop.finish();
  // The session lock goes with `start`, after the clean-up.
}

rt::Awaitable<void> negotiate_task(NegotiationStart start) {
  auto& hub = *start.hub;
  // Takes `start` by reference, which holds because this coroutine awaits the exchange before it
  // returns.
  auto exchange = [](NegotiationStart& s) -> rt::Awaitable<NegotiateReply> {
    auto reply = rt::oneshot<NegotiateReply>();
    RealtimeCommand command = RealtimeNegotiate{std::move(reply.sender), s.lease.voice.session_id,
                                                s.lease.voice.generation, s.offer, s.voice};
    auto sent = co_await s.link->commands.send(std::move(command));
    if (!sent) co_return VoiceUnavailable::Protocol;
    auto answer = co_await reply.receiver.recv();
    if (!answer) co_return VoiceUnavailable::Protocol;
    co_return std::move(*answer);
  };
  auto op = exchange(start);
  auto bounded = rt::with_timeout(hub.clock(), std::chrono::seconds(90), std::move(op));
  auto cancellable = rt::with_cancel(start.session_cancel, std::move(bounded));
  auto raced = co_await std::move(cancellable);
  // Stands for a timeout, which is not a cancellation and so changes nothing below.
  NegotiationAnswer outcome = NegotiationFailed{VoiceUnavailable::Protocol};
  if (!raced) {
    if (rt::is_cancelled(raced.error())) outcome = NegotiationFailed{VoiceUnavailable::InvalidLease};
  } else if (const auto* code = std::get_if<VoiceUnavailable>(&*raced)) {
    outcome = NegotiationFailed{*code};
  } else if (auto refused = hub.check_lease(start.lease)) {
    outcome = NegotiationFailed{*refused};
  } else {
    // The time to confirm starts when the answer is ready, and is set before the answer is sent.
    // The loop's tick enforces it.
    hub.with_active([&](ActiveVoice* active) {
      if (active && active->lease == start.lease.voice && active->host_device_id)
        active->confirm_deadline = hub.clock().now() + confirm_window;
      return 0;
    });
    outcome = NegotiationAnswered{start.negotiation_id, std::get<std::string>(std::move(*raced))};
  }
  // A failed negotiation ends the whole voice session, and does so before the caller hears of it.
  // The answer is sent on success and failure alike.
  if (const auto* failed = std::get_if<NegotiationFailed>(&outcome)) hub.stop_session(start.lease.voice, failed->reason);
  start.answer.send(std::move(outcome));
}

}  // namespace tessarin::engine::voice
