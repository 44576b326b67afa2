/*
 * Connects a Codex voice task to the realtime link that a voice session drives. One bridge task
 * waits on both the link's command queue and the task's event broadcast. Each command goes to a
 * task of its own, which sends it on, waits for the Codex reply and answers the caller's reply
 * slot, while events are translated in place and broadcast in the order they arrive. The bridge
 * holds the link weakly, and marks it ended once either source closes or events are lost.
 */
#include "engine/voice/codex_link.hpp"

#include "base/runtime/select.hpp"

namespace tessarin::engine::voice {

namespace cv = harness::codex_voice;

// The code is carried over by number, so both enums must give the same reasons the same values up
// to NativeRuntimeUnavailable. A value above that one becomes Protocol, and None becomes an empty
// result, which means no failure.
std::optional<VoiceUnavailable> to_voice_reason(cv::VoiceReason reason) {
  if (reason == cv::VoiceReason::None) return std::nullopt;
  const auto code = static_cast<std::uint8_t>(reason);
  if (code > static_cast<std::uint8_t>(VoiceUnavailable::NativeRuntimeUnavailable)) return VoiceUnavailable::Protocol;
  return static_cast<VoiceUnavailable>(code);
}

namespace {

// For replies already known to be errors: a None there names no reason, so it is reported as
// Protocol.
VoiceUnavailable reason_or_protocol(cv::VoiceReason reason) {
  return to_voice_reason(reason).value_or(VoiceUnavailable::Protocol);
}

// std::visit needs an overload for each alternative of the variant, so a new Codex event kind does
// not compile until it gets a translation here.
struct Visit {
  api::VoiceEvent operator()(const cv::OutputAudio& a) const {
    return api::VoiceAudio{{a.generation, a.sequence, {"pcm16Le", a.sample_rate, a.channels}, a.data, a.item_id}};
  }
  api::VoiceEvent operator()(const cv::TranscriptDelta& d) const {
    return api::VoicePartial{d.generation, d.item_id, d.delta};
  }
  api::VoiceEvent operator()(const cv::TranscriptSegment& s) const {
    return api::VoiceFinal{{s.realtime_session_id, s.id,
                            s.assistant ? api::TranscriptRole::Assistant : api::TranscriptRole::User, s.text,
                            std::nullopt}};
  }
  api::VoiceEvent operator()(const cv::Interruption& i) const {
    return api::VoiceInvalidatePlayout{i.generation, i.item_id};
  }
  api::VoiceEvent operator()(const cv::AudioLevels& l) const {
    return api::VoiceLevel{l.generation, l.microphone, l.speaker};
  }
  // An end with reason None yields a closed event with an empty reason, which the session loop
  // takes as an ending without failure.
  api::VoiceEvent operator()(const cv::Ended& e) const { return api::VoiceClosed{e.generation, to_voice_reason(e.reason)}; }
};

// One command carried to the Codex task and its reply carried back.
rt::Awaitable<void> forward(rt::Sender<cv::VoiceCommand> commands, RealtimeCommand command) {
  // Each branch opens its own oneshot for the Codex side, because the two sides answer with
  // different types. The caller's slot is filled after translation.
  if (auto* start = std::get_if<RealtimeStart>(&command)) {
    auto reply = rt::oneshot<std::expected<std::vector<std::string>, cv::VoiceReason>>();
    cv::VoiceCommand out = cv::PrepareVoice{std::move(reply.sender), start->skip_host_lookup};
    auto sending = commands.send(std::move(out));
    if (!(co_await std::move(sending))) co_return;  // the reply slot drops: Protocol
    auto answer = co_await reply.receiver.recv();
    if (!answer) co_return;
    // There are two layers here: `answer` says whether a reply came at all, `*answer` whether that
    // reply is a value or a reason.
    if (*answer) start->reply.send(std::move(**answer));
    else start->reply.send(reason_or_protocol(answer->error()));
  } else if (auto* negotiate = std::get_if<RealtimeNegotiate>(&command)) {
    auto reply = rt::oneshot<std::expected<std::string, cv::VoiceReason>>();
    cv::VoiceCommand out = cv::StartClientMedia{std::move(negotiate->offer), negotiate->session_id, negotiate->voice,
                                                negotiate->generation, std::move(reply.sender)};
    auto sending = commands.send(std::move(out));
    if (!(co_await std::move(sending))) co_return;
    auto answer = co_await reply.receiver.recv();
    if (!answer) co_return;
    if (*answer) negotiate->reply.send(std::move(**answer));
    else negotiate->reply.send(reason_or_protocol(answer->error()));
  } else if (auto* stop = std::get_if<RealtimeStop>(&command)) {
    auto reply = rt::oneshot<cv::VoiceReason>();
    cv::VoiceCommand out = cv::StopVoice{std::move(reply.sender)};
    auto sending = commands.send(std::move(out));
    if (!(co_await std::move(sending))) co_return;
    auto answer = co_await reply.receiver.recv();
    // None from Codex becomes an empty optional, a successful stop. A lost reply is answered with
    // Protocol here, unlike the branches above, which drop the caller's slot.
    stop->reply.send(answer ? to_voice_reason(*answer) : std::optional<VoiceUnavailable>(VoiceUnavailable::Protocol));
  }
}

}  // namespace

api::VoiceEvent to_voice_event(const cv::VoiceEvent& event) { return std::visit(Visit{}, event); }

std::shared_ptr<RealtimeLink> bridge_codex_voice(const rt::Executor& executor, rt::TaskTracker& tasks,
                                                 rt::Sender<cv::VoiceCommand> commands,
                                                 rt::BroadcastReceiver<cv::VoiceEvent> events) {
  auto link = std::make_shared<RealtimeLink>();
  auto queue = rt::channel<RealtimeCommand>(realtime_command_capacity);
  link->commands = std::move(queue.sender);
  // The link owns the sender of the queue this task reads. A strong reference in the task would
  // keep link and queue alive through each other.
  std::weak_ptr<RealtimeLink> weak = link;
  // Shared, so that the closure can be copied while there is still just one of each receiver.
  auto state = std::make_shared<std::tuple<rt::Receiver<RealtimeCommand>, rt::BroadcastReceiver<cv::VoiceEvent>,
                                           rt::Sender<cv::VoiceCommand>>>(std::move(queue.receiver), std::move(events),
                                                                          std::move(commands));
  (void)tasks.spawn(executor, [state, weak, executor, &tasks]() -> rt::Awaitable<void> {
    auto& [incoming, codex_events, to_codex] = *state;
    rt::Select select;
    for (;;) {
      // The index follows the argument order: 0 for a command, 1 for a Codex event.
      const std::size_t which = co_await select.ready(incoming, codex_events);
      // The strong reference lasts for one pass and is gone before the next wait. If the link has
      // been dropped, no flag is left to set and the task just returns.
      auto alive = weak.lock();
      if (!alive) co_return;
      if (which == 0) {
        auto command = incoming.try_recv();
        // A wake without a command means either that the queue was closed, which ends the bridge,
        // or that there is nothing to take yet.
        if (!command) {
          if (incoming.is_closed()) break;
          continue;
        }
        // Running each command in its own task keeps a slow negotiation from holding up events or
        // a later Stop. It also means that commands are not ordered against each other here; a
        // caller that needs an order waits for the first reply.
        auto shared = std::make_shared<RealtimeCommand>(std::move(*command));
        (void)tasks.spawn(executor, [to = to_codex, shared]() -> rt::Awaitable<void> {
          auto op = forward(to, std::move(*shared));
          co_await std::move(op);
        });
        continue;
      }
      auto item = codex_events.try_recv();
      if (!item) continue;
      if (std::holds_alternative<rt::Closed>(*item)) break;
      if (item->index() != 0) break;  // lagged: events were lost, so the link is over
      alive->events.send(to_voice_event(std::get<0>(*item)));
    }
    // The session loop reads this flag on its tick and gives up the lease, and the next
    // preparation reads it to replace the runtime.
    if (auto alive = weak.lock()) alive->ended = true;
  });
  return link;
}

}  // namespace tessarin::engine::voice
