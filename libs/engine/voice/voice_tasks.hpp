// The voice session's tasks: the preparation of a session (the attempt task
// and the steps that choose the voice chat, start realtime and register the
// session), the loop that supervises a registered session until it ends,
// and the forwarding of one media negotiation.
//
// Each runs as a task of the hub (VoiceHub::spawn) on the runtime.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/voice/voice_records.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/mutex.hpp"
#include "engine/voice/attempt_registry.hpp"
#include "engine/voice/voice_hub.hpp"

namespace tessarin::engine::voice {

inline constexpr std::string_view voice_chat_prefix = "voice-orchestrator-";
inline constexpr std::size_t voice_chat_rotation = 1000;
inline constexpr std::size_t max_transcript_bytes = 32768;
inline constexpr std::size_t max_transcript_id_bytes = 256;

using GrantOutcome = std::expected<api::VoiceGrant, VoiceUnavailable>;

// Spawned when PrepareVoiceV2 begins a new attempt; publishes its outcome
// on the attempt and cleans up a voice chat a failed attempt left empty.
rt::Awaitable<void> voice_attempt_task(std::shared_ptr<VoiceHub> hub, api::AttemptKey key, AttemptRequest request,
                                       rt::CancellationToken cancel);

// The preparation itself; `chat_slot` learns the chat as soon as it is known.
rt::Awaitable<GrantOutcome> run_voice_chat(std::shared_ptr<VoiceHub> hub, AttemptRequest request,
                                           rt::CancellationToken cancel, std::shared_ptr<std::optional<std::string>> chat_slot);

// A new voice chat of this device, optionally bound to an agent session.
Result<std::string> create_voice_chat(VoiceHub& hub, const doc::ChatConfig& config,
                                      const std::optional<HarnessBinding>& binding);

// What the loop of a registered session is started with.
struct SessionLoopStart {
  std::string chat_id;
  std::string device_id;
  std::optional<std::string> cwd;
  std::optional<doc::ChatConfig> config;
  api::VoiceLease lease;
  std::shared_ptr<VoiceHub> hub;
  rt::LockGuard session_guard;
  rt::CancellationToken session_cancel;
  rt::CancellationToken attempt_cancel;
  std::shared_ptr<RealtimeLink> link;
  rt::BroadcastReceiver<api::VoiceEvent> link_events;
  std::shared_ptr<VoiceChatDoc> doc;
  rt::WatchReceiver<std::uint64_t> session_changes;
  std::shared_ptr<std::atomic<bool>> negotiated;
};

rt::Awaitable<void> run_remote_voice(SessionLoopStart start);

// The message id a promoted transcript gets: the session id's byte length
// keeps it unambiguous when the id itself holds a colon.
std::string promoted_message_id(std::string_view session_id, std::string_view item_id);

struct NegotiationStart {
  api::Lease lease;
  std::string negotiation_id;
  std::string offer;
  std::optional<std::string> voice;
  std::shared_ptr<RealtimeLink> link;
  std::shared_ptr<VoiceHub> hub;
  rt::CancellationToken session_cancel;
  rt::WatchSender<NegotiationAnswer> answer;
};

rt::Awaitable<void> negotiate_task(NegotiationStart start);

}  // namespace tessarin::engine::voice
