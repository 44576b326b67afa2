/*
 * Answers the voice calls by checking that the envelope names this engine, reading the payload and
 * running the matching function against the hub. A session moves through prepare, own, negotiate
 * and confirm, and the later steps refuse when the state left by the earlier ones is not there.
 * Preparation and negotiation run as hub tasks, while their callers wait on a watch cell for the
 * outcome. Decisions on the session are made under the hub's lock; spawning, publishing and
 * stopping come after it is released.
 */
#include "engine/voice/voice_methods.hpp"

#include "api/voice/voice_events.hpp"
#include "base/json/codec.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/voice/voice_stream.hpp"
#include "engine/voice/voice_tasks.hpp"
#include "proto/call_params.hpp"

namespace tessarin::engine::voice {

namespace {

using api::Method;
using Hub = std::shared_ptr<VoiceHub>;

// Inclusive and counted in bytes: 128 passes, 129 is refused.
inline constexpr std::size_t max_voice_name_bytes = 128;

std::unexpected<Error> unavailable(VoiceUnavailable reason) { return fail(api::voice_unavailable_text(reason)); }

// Waits on a watch cell until `answer` gives one (no lock held).
template <class R, class T, class F>
rt::Awaitable<Result<R>> wait_cell(rt::WatchReceiver<T> cell, F answer) {
  for (;;) {
    // Tried before the first wait, so a cell that already holds its outcome answers at once.
    if (auto out = answer(cell.get())) co_return std::move(*out);
    auto next = co_await cell.next();
    if (!next) {
      // The cell will change no more, but its last value may not have been looked at yet; only
      // when that gives no answer either does the wait fail.
      if (auto out = answer(cell.get())) co_return std::move(*out);
      co_return unavailable(VoiceUnavailable::Protocol);
    }
  }
}

rt::Awaitable<Result<api::VoiceGrant>> prepare(Hub hub, api::PrepareVoice p) {
  if (p.config.harness != doc::HarnessKind::Codex) co_return unavailable(VoiceUnavailable::WrongHarness);
  if (p.voice && p.voice->size() > max_voice_name_bytes) co_return unavailable(VoiceUnavailable::Protocol);
  AttemptRequest request{p.config, p.voice};
  auto begun = hub->attempts().begin(p.attempt_key, request);
  if (!begun) co_return unavailable(begun.error());
  // A task is started only when the registry hands out a cancel token; otherwise this call just
  // waits on the attempt's state.
  if (begun->cancel) {
    hub->spawn([hub, key = p.attempt_key, request, cancel = *begun->cancel]() {
      return voice_attempt_task(hub, key, request, cancel);
    });
  }
  auto answer = [hub](const AttemptState& state) -> std::optional<Result<api::VoiceGrant>> {
    if (const auto* failed = std::get_if<AttemptFailed>(&state)) return unavailable(failed->reason);
    if (const auto* ready = std::get_if<AttemptReady>(&state)) {
      // The attempt's state can outlast the session it led to, so the lease is checked again and a
      // grant for an ended session is not handed out.
      if (auto refused = hub->check_lease(ready->grant.lease)) return unavailable(*refused);
      return ready->grant;
    }
    return std::nullopt;
  };
  // Named first: GCC 12 destroys temporaries of an awaited expression twice.
  auto waiting = wait_cell<api::VoiceGrant>(std::move(begun->state), std::move(answer));
  co_return co_await std::move(waiting);
}

// Hands the session's event queue to one caller, as a stream. The lease is checked twice because
// the lock is released between check_lease and with_active, and the session may end there. The
// deadline itself is already too late: with a window of 15 seconds, a session registered at second
// 100 can be owned until just before second 115.
Result<rpc::ReplyStreamPtr> own(const Hub& hub, const api::Lease& lease) {
  if (auto refused = hub->check_lease(lease)) return unavailable(*refused);
  auto receiver = hub->with_active([&](ActiveVoice* active) -> std::optional<rt::Receiver<api::VoiceEvent>> {
    if (!active || active->lease != lease.voice || active->owned || hub->clock().now() >= active->own_deadline ||
        !active->events_receiver)
      return std::nullopt;
    auto out = std::move(*active->events_receiver);
    // Moving the receiver out leaves the optional engaged, so it is emptied explicitly.
    active->events_receiver.reset();
    active->owned = true;
    if (active->host_device_id) active->last_seen = hub->clock().now();
    return out;
  });
  if (!receiver) return unavailable(VoiceUnavailable::InvalidLease);
  return make_voice_stream(hub, lease.voice, std::move(*receiver));
}

// The first call stores the negotiation and starts its task; a repeat with the same id and offer
// joins the same answer cell. Two calls with id "n1" and offer A give one task and two waiters,
// while "n1" with offer B is refused as Protocol.
rt::Awaitable<Result<api::NegotiateVoiceReply>> negotiate(Hub hub, api::NegotiateVoice p) {
  enum class Refusal { None, InvalidLease, Protocol };
  std::optional<NegotiationStart> task;
  std::optional<rt::WatchReceiver<NegotiationAnswer>> cell;
  const Refusal refusal = hub->with_active([&](ActiveVoice* active) {
    if (!active || active->lease != p.lease.voice || !active->host_device_id ||
        *active->host_device_id != p.lease.host_device_id || !active->owned)
      return Refusal::InvalidLease;
    if (!active->negotiation) {
      // Nothing has been stored at this point, so a later call can still open the negotiation once
      // there is a link.
      if (!active->link) return Refusal::Protocol;
      active->negotiation.emplace(Negotiation{p.negotiation_id.text, p.offer.text});
      active->negotiated->store(true);
      cell = active->negotiation->answer.subscribe();
      // The task gets its own copies and no pointer into the active entry, which is destroyed when
      // the session stops.
      task = NegotiationStart{.lease = p.lease,
                              .negotiation_id = p.negotiation_id.text,
                              .offer = p.offer.text,
                              .voice = active->state.voice,
                              .link = active->link,
                              .hub = hub,
                              .session_cancel = active->cancel,
                              .answer = active->negotiation->answer};
      return Refusal::None;
    }
    if (active->negotiation->negotiation_id != p.negotiation_id.text || active->negotiation->offer != p.offer.text)
      return Refusal::Protocol;
    cell = active->negotiation->answer.subscribe();
    return Refusal::None;
  });
  if (refusal == Refusal::InvalidLease) co_return unavailable(VoiceUnavailable::InvalidLease);
  if (refusal == Refusal::Protocol) co_return unavailable(VoiceUnavailable::Protocol);
  if (task) {
    // Held by pointer because a std::function must be copyable, and copying it then does not copy
    // the offer. The task moves the contents out, so this work can run only once.
    auto shared = std::make_shared<NegotiationStart>(std::move(*task));
    hub->spawn([shared]() { return negotiate_task(std::move(*shared)); });
  }
  auto answer = [](const NegotiationAnswer& state) -> std::optional<Result<api::NegotiateVoiceReply>> {
    if (const auto* failed = std::get_if<NegotiationFailed>(&state)) return unavailable(failed->reason);
    if (const auto* answered = std::get_if<NegotiationAnswered>(&state))
      return api::NegotiateVoiceReply{answered->negotiation_id, answered->answer};
    return std::nullopt;
  };
  auto waiting = wait_cell<api::NegotiateVoiceReply>(std::move(*cell), std::move(answer));
  co_return co_await std::move(waiting);
}

// Makes an answered negotiation active. It can be repeated: a second call with the same id passes
// the same checks and publishes the state again.
Result<api::VoiceState> confirm(const Hub& hub, const api::ConfirmVoiceMedia& p) {
  std::optional<VoiceUnavailable> refusal;
  api::VoiceState state;
  hub->with_active([&](ActiveVoice* active) {
    if (!active || active->lease != p.lease.voice || !active->host_device_id ||
        *active->host_device_id != p.lease.host_device_id || !active->owned) {
      refusal = VoiceUnavailable::InvalidLease;
      return 0;
    }
    if (!active->negotiation || active->negotiation->negotiation_id != p.negotiation_id.text ||
        !std::holds_alternative<NegotiationAnswered>(active->negotiation->answer.get())) {
      refusal = VoiceUnavailable::Protocol;
      return 0;
    }
    if (active->confirm_deadline && hub->clock().now() >= *active->confirm_deadline) {
      refusal = VoiceUnavailable::InvalidLease;
      return 0;
    }
    // Only the first confirmation sets the mute flag. If a report has muted the session since, a
    // repeated confirmation with muted false leaves it muted.
    if (!active->confirmed) active->state.muted = p.muted;
    active->confirmed = true;
    // Without a deadline, a repeat that comes after the original time is still accepted.
    active->confirm_deadline.reset();
    active->state.phase = api::VoicePhase::Active;
    state = active->state;
    return 0;
  });
  if (refusal) return unavailable(*refusal);
  // Works on the copy taken under the lock, as publish locks the hub itself. The session may have
  // ended in between, or its queue may be full; either way the caller gets the refusal and not the
  // state.
  if (auto refused = hub->publish(p.lease.voice, api::VoiceSnapshot{state})) return unavailable(*refused);
  return state;
}

Result<api::VoiceSequenceReply> report(const Hub& hub, const api::ReportVoiceMedia& p) {
  bool refused = false;
  bool accepted = false;
  std::uint64_t highest = 0;
  hub->with_active([&](ActiveVoice* active) {
    if (!active || active->lease != p.lease.voice || !active->host_device_id ||
        *active->host_device_id != p.lease.host_device_id || !active->owned) {
      refused = true;
      return 0;
    }
    // Late and duplicate reports change nothing, not even last_seen. After 5, a report with 7 is
    // taken and answered with 7; a 6 arriving next is dropped and also answered with 7. The count
    // starts at 0, so a first report needs at least 1.
    if (p.sequence > active->last_sequence) {
      active->last_sequence = p.sequence;
      active->last_seen = hub->clock().now();
      active->state.muted = p.muted;
      accepted = true;
    }
    highest = active->last_sequence;
    return 0;
  });
  if (refused) return unavailable(VoiceUnavailable::InvalidLease);
  // A stale report must not end the session, so only an accepted one that is not Ready stops it.
  if (accepted && p.state != api::VoiceMediaState::Ready) {
    if (auto reason = hub->stop_session(p.lease.voice, std::nullopt)) return unavailable(*reason);
  }
  return api::VoiceSequenceReply{accepted ? p.sequence : highest};
}

Result<api::VoiceOkReply> stop(const Hub& hub, const api::Lease& lease) {
  // Needed besides stop_session, which compares the voice part alone: this also checks the host
  // device, and refuses when there is no session.
  if (auto refused = hub->check_lease(lease)) return unavailable(*refused);
  if (auto refused = hub->stop_session(lease.voice, std::nullopt)) return unavailable(*refused);
  return api::VoiceOkReply{};
}

Result<api::VoiceOkReply> cancel(const Hub& hub, const api::CancelVoiceAttempt& p) {
  auto cancelled = hub->attempts().cancel(p.attempt_key);
  if (!cancelled) return unavailable(cancelled.error());
  // An attempt that already led to a session gives its lease, and that session is stopped too. The
  // result is dropped, since a session that has already ended or been replaced leaves nothing to
  // cancel.
  if (*cancelled) hub->stop_session(**cancelled, std::nullopt);
  return api::VoiceOkReply{};
}

// The envelope's reading errors, like the payload's, name shapes and not
// values: payloads carry leases and offers.
constexpr auto redacted = dispatch::ParamsErrors::Redacted;

// Strips the awaitable from a function's return type and records whether there was one, so that
// for_this_engine can serve both plain functions and coroutines.
template <class T>
struct Answered {
  using type = T;
  static constexpr bool awaits = false;
};
template <class T>
struct Answered<rt::Awaitable<T>> {
  using type = T;
  static constexpr bool awaits = true;
};

// A call for this engine: its payload is read only once the envelope names
// this engine, then answered.
template <class Payload, class F, class Out = Answered<std::invoke_result_t<F&, const Hub&, Payload>>>
rt::Awaitable<typename Out::type> for_this_engine(Hub hub, F answer, proto::Envelope envelope) {
  if (envelope.target_device_id != hub->device_id()) co_return unavailable(VoiceUnavailable::RemoteHost);
  auto payload = dispatch::read_params<Payload>(std::move(envelope.payload), redacted);
  if (!payload) co_return fail(std::move(payload.error()));
  if constexpr (Out::awaits) {
    // Named before it is awaited for the same compiler reason as in prepare.
    auto answering = answer(hub, std::move(*payload));
    co_return co_await std::move(answering);
  } else {
    co_return answer(hub, std::move(*payload));
  }
}

template <class Payload, class F>
dispatch::Arm voice_arm(Hub hub, F answer) {
  // The hub and the function are captured by value and passed on by value, so the coroutine's
  // frame refers to nothing in the arm while it waits.
  return dispatch::make_arm<proto::Envelope, redacted>([hub, answer](proto::Envelope envelope) {
    return for_this_engine<Payload>(hub, answer, std::move(envelope));
  });
}

}  // namespace

Result<void> register_voice_methods(dispatch::MethodTableBuilder& table, Hub hub) {
  const std::pair<Method, dispatch::Arm> arms[] = {
      {Method::VoiceCapabilitiesV2,
       dispatch::make_arm<proto::Envelope, redacted>(
           [hub](const proto::Envelope& envelope) -> Result<api::VoiceCapabilitiesReply> {
             // Checks the target itself because it does not go through voice_arm; the payload is
             // left unread.
             if (envelope.target_device_id != hub->device_id()) return unavailable(VoiceUnavailable::RemoteHost);
             return api::VoiceCapabilitiesReply{};
           })},
      {Method::PrepareVoiceV2, voice_arm<api::PrepareVoice>(hub, prepare)},
      {Method::OwnVoiceV2, voice_arm<api::Lease>(hub, own)},
      {Method::NegotiateVoiceV2, voice_arm<api::NegotiateVoice>(hub, negotiate)},
      {Method::ConfirmVoiceMediaV2, voice_arm<api::ConfirmVoiceMedia>(hub, confirm)},
      {Method::ReportVoiceMediaV2, voice_arm<api::ReportVoiceMedia>(hub, report)},
      {Method::StopVoiceV2, voice_arm<api::Lease>(hub, stop)},
      {Method::CancelVoiceAttemptV2, voice_arm<api::CancelVoiceAttempt>(hub, cancel)},
  };
  // Stops at the first method the table refuses and returns that error; those added before it are
  // not taken out here.
  for (const auto& [method, arm] : arms)
    if (auto r = table.add(method, arm); !r) return r;
  return {};
}

}  // namespace tessarin::engine::voice
