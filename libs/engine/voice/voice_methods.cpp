#include "engine/voice/voice_methods.hpp"

#include "api/replies/serialize.hpp"
#include "api/voice/voice_events.hpp"
#include "base/json/codec.hpp"
#include "base/json/redact.hpp"
#include "engine/voice/voice_stream.hpp"
#include "engine/voice/voice_tasks.hpp"
#include "proto/call_params.hpp"

namespace tessarin::engine::voice {

namespace {

using api::Method;
using dispatch::CallResult;

inline constexpr std::size_t max_voice_name_bytes = 128;

CallResult unavailable(VoiceUnavailable reason) {
  return rpc::rpc_fail(rpc::RpcError::message(api::voice_unavailable_text(reason)));
}

// Reading errors may quote a token or an offer: only their shape is told.
rpc::RpcError bad_params(const Error& e) { return rpc::RpcError::bad_params(json::redact_values(e.message())); }

template <class T>
std::expected<T, rpc::RpcError> read_payload(json::Value payload) {
  auto read = json::read_parsed<T>(std::move(payload));
  if (!read) return std::unexpected(bad_params(read.error()));
  return std::move(*read);
}

template <class T>
CallResult reply(const T& value) {
  auto out = api::serialize_response(value);
  if (!out) return std::unexpected(std::move(out.error()));
  return rpc::RpcReply(std::move(*out));
}

// Waits on a watch cell until `done` gives an answer (no lock held).
template <class T, class F>
rt::Awaitable<CallResult> wait_cell(rt::WatchReceiver<T> cell, F answer) {
  for (;;) {
    if (auto out = answer(cell.get())) co_return std::move(*out);
    auto next = co_await cell.next();
    if (!next) {
      if (auto out = answer(cell.get())) co_return std::move(*out);
      co_return unavailable(VoiceUnavailable::Protocol);
    }
  }
}

rt::Awaitable<CallResult> prepare(std::shared_ptr<VoiceHub> hub, api::PrepareVoice p) {
  if (p.config.harness != doc::HarnessKind::Codex) co_return unavailable(VoiceUnavailable::WrongHarness);
  if (p.voice && p.voice->size() > max_voice_name_bytes) co_return unavailable(VoiceUnavailable::Protocol);
  AttemptRequest request{p.config, p.voice};
  auto begun = hub->attempts().begin(p.attempt_key, request);
  if (!begun) co_return unavailable(begun.error());
  if (begun->cancel) {
    hub->spawn([hub, key = p.attempt_key, request, cancel = *begun->cancel]() {
      return voice_attempt_task(hub, key, request, cancel);
    });
  }
  auto answer = [hub](const AttemptState& state) -> std::optional<CallResult> {
    if (const auto* failed = std::get_if<AttemptFailed>(&state)) return unavailable(failed->reason);
    if (const auto* ready = std::get_if<AttemptReady>(&state)) {
      if (auto refused = hub->check_lease(ready->grant.lease)) return unavailable(*refused);
      return reply(ready->grant);
    }
    return std::nullopt;
  };
  // Named first: GCC 12 destroys temporaries of an awaited expression twice.
  auto waiting = wait_cell(std::move(begun->state), std::move(answer));
  co_return co_await std::move(waiting);
}

CallResult own(const std::shared_ptr<VoiceHub>& hub, const api::Lease& lease) {
  if (auto refused = hub->check_lease(lease)) return unavailable(*refused);
  auto receiver = hub->with_active([&](ActiveVoice* active) -> std::optional<rt::Receiver<api::VoiceEvent>> {
    if (!active || active->lease != lease.voice || active->owned || hub->clock().now() >= active->own_deadline ||
        !active->events_receiver)
      return std::nullopt;
    auto out = std::move(*active->events_receiver);
    active->events_receiver.reset();
    active->owned = true;
    if (active->host_device_id) active->last_seen = hub->clock().now();
    return out;
  });
  if (!receiver) return unavailable(VoiceUnavailable::InvalidLease);
  return rpc::RpcReply(make_voice_stream(hub, lease.voice, std::move(*receiver)));
}

rt::Awaitable<CallResult> negotiate(std::shared_ptr<VoiceHub> hub, api::NegotiateVoice p) {
  enum class Refusal { None, InvalidLease, Protocol };
  std::optional<NegotiationStart> task;
  std::optional<rt::WatchReceiver<NegotiationAnswer>> cell;
  const Refusal refusal = hub->with_active([&](ActiveVoice* active) {
    if (!active || active->lease != p.lease.voice || !active->host_device_id ||
        *active->host_device_id != p.lease.host_device_id || !active->owned)
      return Refusal::InvalidLease;
    if (!active->negotiation) {
      if (!active->link) return Refusal::Protocol;
      active->negotiation.emplace(Negotiation{p.negotiation_id.text, p.offer.text});
      active->negotiated->store(true);
      cell = active->negotiation->answer.subscribe();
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
    auto shared = std::make_shared<NegotiationStart>(std::move(*task));
    hub->spawn([shared]() { return negotiate_task(std::move(*shared)); });
  }
  auto answer = [](const NegotiationAnswer& state) -> std::optional<CallResult> {
    if (const auto* failed = std::get_if<NegotiationFailed>(&state)) return unavailable(failed->reason);
    if (const auto* answered = std::get_if<NegotiationAnswered>(&state))
      return reply(api::NegotiateVoiceReply{answered->negotiation_id, answered->answer});
    return std::nullopt;
  };
  auto waiting = wait_cell(std::move(*cell), std::move(answer));
  co_return co_await std::move(waiting);
}

CallResult confirm(const std::shared_ptr<VoiceHub>& hub, const api::ConfirmVoiceMedia& p) {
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
    if (!active->confirmed) active->state.muted = p.muted;
    active->confirmed = true;
    active->confirm_deadline.reset();
    active->state.phase = api::VoicePhase::Active;
    state = active->state;
    return 0;
  });
  if (refusal) return unavailable(*refusal);
  if (auto refused = hub->publish(p.lease.voice, api::VoiceSnapshot{state})) return unavailable(*refused);
  return reply(state);
}

CallResult report(const std::shared_ptr<VoiceHub>& hub, const api::ReportVoiceMedia& p) {
  bool refused = false;
  bool accepted = false;
  std::uint64_t highest = 0;
  hub->with_active([&](ActiveVoice* active) {
    if (!active || active->lease != p.lease.voice || !active->host_device_id ||
        *active->host_device_id != p.lease.host_device_id || !active->owned) {
      refused = true;
      return 0;
    }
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
  if (accepted && p.state != api::VoiceMediaState::Ready) {
    if (auto reason = hub->stop_session(p.lease.voice, std::nullopt)) return unavailable(*reason);
  }
  return reply(api::VoiceSequenceReply{accepted ? p.sequence : highest});
}

CallResult stop(const std::shared_ptr<VoiceHub>& hub, const api::Lease& lease) {
  if (auto refused = hub->check_lease(lease)) return unavailable(*refused);
  if (auto refused = hub->stop_session(lease.voice, std::nullopt)) return unavailable(*refused);
  return reply(api::VoiceOkReply{});
}

CallResult cancel(const std::shared_ptr<VoiceHub>& hub, const api::CancelVoiceAttempt& p) {
  auto cancelled = hub->attempts().cancel(p.attempt_key);
  if (!cancelled) return unavailable(cancelled.error());
  if (*cancelled) hub->stop_session(**cancelled, std::nullopt);
  return reply(api::VoiceOkReply{});
}

rt::Awaitable<CallResult> handle(std::shared_ptr<VoiceHub> hub, const api::MethodInfo& info, json::Value params) {
  auto envelope = read_payload<proto::Envelope>(std::move(params));
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  if (envelope->target_device_id != hub->device_id()) co_return unavailable(VoiceUnavailable::RemoteHost);
  json::Value payload = std::move(envelope->payload);
  switch (info.method) {
    case Method::VoiceCapabilitiesV2:
      co_return reply(api::VoiceCapabilitiesReply{});
    case Method::PrepareVoiceV2: {
      auto p = read_payload<api::PrepareVoice>(std::move(payload));
      if (!p) co_return std::unexpected(std::move(p.error()));
      auto preparing = prepare(hub, std::move(*p));
      co_return co_await std::move(preparing);
    }
    case Method::OwnVoiceV2: {
      auto p = read_payload<api::Lease>(std::move(payload));
      if (!p) co_return std::unexpected(std::move(p.error()));
      co_return own(hub, *p);
    }
    case Method::NegotiateVoiceV2: {
      auto p = read_payload<api::NegotiateVoice>(std::move(payload));
      if (!p) co_return std::unexpected(std::move(p.error()));
      auto negotiating = negotiate(hub, std::move(*p));
      co_return co_await std::move(negotiating);
    }
    case Method::ConfirmVoiceMediaV2: {
      auto p = read_payload<api::ConfirmVoiceMedia>(std::move(payload));
      if (!p) co_return std::unexpected(std::move(p.error()));
      co_return confirm(hub, *p);
    }
    case Method::ReportVoiceMediaV2: {
      auto p = read_payload<api::ReportVoiceMedia>(std::move(payload));
      if (!p) co_return std::unexpected(std::move(p.error()));
      co_return report(hub, *p);
    }
    case Method::StopVoiceV2: {
      auto p = read_payload<api::Lease>(std::move(payload));
      if (!p) co_return std::unexpected(std::move(p.error()));
      co_return stop(hub, *p);
    }
    case Method::CancelVoiceAttemptV2: {
      auto p = read_payload<api::CancelVoiceAttempt>(std::move(payload));
      if (!p) co_return std::unexpected(std::move(p.error()));
      co_return cancel(hub, *p);
    }
    default:
      co_return rpc::rpc_fail(rpc::RpcError::unknown_method(std::string(info.name)));
  }
}

}  // namespace

dispatch::FamilyHandler voice_family_handler(std::shared_ptr<VoiceHub> hub) {
  return [hub](const api::MethodInfo& info, json::Value params) -> rt::Awaitable<CallResult> {
    return handle(hub, info, std::move(params));
  };
}

Result<void> register_voice_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<VoiceHub> hub) {
  return table.add_family(api::MethodFamily::Voice, voice_family_handler(std::move(hub)));
}

}  // namespace tessarin::engine::voice
