// Codex realtime voice on the app server: the availability check (the
// account and configuration allow realtime, the voices on offer), the
// parameters of `thread/realtime/start`, the stop request, and the
// translation of the app server's realtime notifications into voice events.
// The engine negotiates the media; it never carries audio.
//
// Pure functions and coroutines over a `JsonRpcClient`, safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "harness/codex/voice_reason.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::codex_voice {

// Said to the realtime model at every start, twice.
inline constexpr std::string_view voice_instructions =
    "This is a Tessarin voice session and you are the user's orchestrator. Use the Tessarin MCP tools to do the "
    "work: list and read chats, create new chats with the right agent and project, send them messages, check on "
    "their progress, and report back. Delegate coding and file changes to those chats instead of doing them "
    "yourself in this session. Keep spoken replies short and conversational.";

inline constexpr std::size_t max_sdp_bytes = 65536;
inline constexpr std::size_t max_transcript_bytes = 32768;
inline constexpr std::size_t max_audio_text_bytes = 21848;
inline constexpr std::size_t max_audio_bytes = 16384;

// The thread's working folder and model provider, as the app server
// reported them when the thread started or resumed.
struct RealtimeContext {
  std::string cwd;
  std::optional<std::string> model_provider;
};

struct OutputAudio {
  std::string data;  // Base64 as received: an even number of bytes of 24 kHz mono
  std::optional<std::string> item_id;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint32_t sample_rate = 24000;
  std::uint16_t channels = 1;
  friend bool operator==(const OutputAudio&, const OutputAudio&) = default;
};
struct TranscriptDelta {
  std::string delta;
  std::optional<std::string> item_id;
  std::uint64_t generation = 0;
  friend bool operator==(const TranscriptDelta&, const TranscriptDelta&) = default;
};
struct TranscriptSegment {
  std::string realtime_session_id;
  std::string id;
  std::string text;
  std::optional<std::string> further;  // always absent
  bool assistant = false;
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};
struct Interruption {
  std::string item_id;
  std::uint64_t generation = 0;
  friend bool operator==(const Interruption&, const Interruption&) = default;
};
struct AudioLevels {
  std::uint64_t generation = 0;
  std::uint16_t microphone = 0;
  std::uint16_t speaker = 0;
  friend bool operator==(const AudioLevels&, const AudioLevels&) = default;
};
struct Ended {
  std::uint64_t generation = 0;
  VoiceReason reason = VoiceReason::None;
  friend bool operator==(const Ended&, const Ended&) = default;
};
using VoiceEvent = std::variant<OutputAudio, TranscriptDelta, TranscriptSegment, Interruption, AudioLevels, Ended>;

// The voices on offer, or why realtime voice is not possible. `lookup_host`
// runs first when given (its reason ends the check); the rest has 15 s.
rt::Awaitable<std::expected<std::vector<std::string>, VoiceReason>> check_availability(
    const JsonRpcClient& client, const RealtimeContext& context, const rt::Clock& clock,
    std::function<std::optional<VoiceReason>()> lookup_host = {});

json::Value start_params(std::string_view thread_id, std::string_view offer, std::string_view realtime_session_id,
                         const std::optional<std::string>& voice);

// `thread/realtime/stop` within 2 s: None, or Protocol.
rt::Awaitable<VoiceReason> stop_realtime(const JsonRpcClient& client, std::string thread_id, const rt::Clock& clock);

// At most one event for a notification of the thread; output audio that
// passes every check advances `audio_sequence`.
std::optional<VoiceEvent> translate_notification(std::string_view thread_id, std::string_view method,
                                                 const json::Value& params, std::uint64_t generation,
                                                 std::uint64_t& audio_sequence);

}  // namespace tessarin::harness::codex_voice
