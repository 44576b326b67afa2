// The events of a voice session's stream to the client that owns it: one
// JSON object per event, its "type" first. Audio and levels are declared
// so that a producer can name them; this protocol never passes them on.
//
// Plain records, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "api/voice/voice_records.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

struct VoiceSnapshot {
  VoiceState snapshot;
  friend bool operator==(const VoiceSnapshot&, const VoiceSnapshot&) = default;
};
TESSARIN_JSON_RECORD(VoiceSnapshot, "VoiceSnapshot", (snapshot, "snapshot", required));

// The defaults describe 16-bit little-endian mono samples at 24000 per second, which makes 48000
// bytes a second. A frame of 20 ms is then 960 bytes, or 1280 characters once in Base64.
struct PcmFormat {
  std::string encoding = "pcm16Le";
  std::uint32_t sample_rate = 24000;
  std::uint16_t channels = 1;
  friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};
TESSARIN_JSON_RECORD(PcmFormat, "PcmFormat",
  (encoding, "encoding", required),
  (sample_rate, "sampleRate", required),
  (channels, "channels", required));

struct AudioFrame {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  // Carried in each frame, so a reader can interpret data without having kept a format from an
  // earlier event.
  PcmFormat format;
  std::string data;  // Base64 exactly as the realtime side sent it
  std::optional<std::string> item_id;
  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};
TESSARIN_JSON_RECORD(AudioFrame, "AudioFrame",
  (generation, "generation", required),
  (sequence, "sequence", required),
  (format, "format", required),
  (data, "data", required),
  (item_id, "itemId", optional, write_null));

struct VoiceAudio {
  AudioFrame frame;
  friend bool operator==(const VoiceAudio&, const VoiceAudio&) = default;
};
TESSARIN_JSON_RECORD(VoiceAudio, "VoiceAudio", (frame, "frame", required));

struct VoicePartial {
  std::uint64_t generation = 0;
  std::optional<std::string> item_id;
  std::string text;
  friend bool operator==(const VoicePartial&, const VoicePartial&) = default;
};
// The key here is item_id, as in VoiceInvalidatePlayout, while AudioFrame and VoiceTranscript
// spell theirs itemId. Clients depend on the exact spelling, so do not carry a key from one record
// to another unchecked.
TESSARIN_JSON_RECORD(VoicePartial, "VoicePartial",
  (generation, "generation", required),
  (item_id, "item_id", optional, write_null),
  (text, "text", required));

enum class TranscriptRole : std::uint8_t { Assistant, User };
TESSARIN_JSON_ENUM(TranscriptRole, (Assistant, "assistant"), (User, "user"));

struct VoiceTranscript {
  std::string session_id;
  // A plain string under a required key, unlike the optional item_id of VoicePartial: a transcript
  // has to name its item, a partial text may go without one and then writes null.
  std::string item_id;
  // The initial value is User although Assistant is the enumerator with value 0, so a zeroed role
  // and a default transcript do not mean the same.
  TranscriptRole role = TranscriptRole::User;
  std::string text;
  std::optional<std::string> promoted_message_id;
  friend bool operator==(const VoiceTranscript&, const VoiceTranscript&) = default;
};
TESSARIN_JSON_RECORD(VoiceTranscript, "VoiceTranscript",
  (session_id, "sessionId", required),
  (item_id, "itemId", required),
  (role, "role", required),
  (text, "text", required),
  (promoted_message_id, "promotedMessageId", optional, write_null));

// The transcript stays nested under its own key, so its fields do not sit beside the event's
// "type".
struct VoiceFinal {
  VoiceTranscript transcript;
  friend bool operator==(const VoiceFinal&, const VoiceFinal&) = default;
};
TESSARIN_JSON_RECORD(VoiceFinal, "VoiceFinal", (transcript, "transcript", required));

struct VoiceInvalidatePlayout {
  std::uint64_t generation = 0;
  std::string item_id;
  friend bool operator==(const VoiceInvalidatePlayout&, const VoiceInvalidatePlayout&) = default;
};
TESSARIN_JSON_RECORD(VoiceInvalidatePlayout, "VoiceInvalidatePlayout",
  (generation, "generation", required),
  (item_id, "item_id", required));

struct VoiceLevel {
  std::uint64_t generation = 0;
  // Both levels are unsigned 16-bit numbers, so a producer has to bring its measurements into 0 to
  // 65535 before storing them.
  std::uint16_t microphone = 0;
  std::uint16_t speaker = 0;
  friend bool operator==(const VoiceLevel&, const VoiceLevel&) = default;
};
TESSARIN_JSON_RECORD(VoiceLevel, "VoiceLevel",
  (generation, "generation", required),
  (microphone, "microphone", required),
  (speaker, "speaker", required));

struct VoiceClosed {
  std::uint64_t generation = 0;
  // Empty means the close carries no reason, written as null; a client must accept that beside the
  // named reasons.
  std::optional<VoiceUnavailable> reason;
  friend bool operator==(const VoiceClosed&, const VoiceClosed&) = default;
};
TESSARIN_JSON_RECORD(VoiceClosed, "VoiceClosed",
  (generation, "generation", required),
  (reason, "reason", optional, write_null));

// A struct derived from the variant, not an alias, so the JSON form belongs to a type of its own.
// The inherited constructors let an event be built straight from one of the alternatives.
struct VoiceEvent : std::variant<VoiceSnapshot, VoiceAudio, VoicePartial, VoiceFinal, VoiceInvalidatePlayout,
                                 VoiceLevel, VoiceClosed> {
  using variant::variant;
};
// Each alternative needs its tag here, so a new event type is added both to the variant and to
// this list. A VoiceClosed of generation 7 without a reason becomes
// {"type":"closed","generation":7,"reason":null}.
TESSARIN_JSON_UNION(VoiceEvent, "VoiceEvent", "type",
  (VoiceSnapshot, "snapshot"), (VoiceAudio, "audio"), (VoicePartial, "partial"), (VoiceFinal, "final"),
  (VoiceInvalidatePlayout, "invalidatePlayout"), (VoiceLevel, "level"), (VoiceClosed, "closed"));

}  // namespace tessarin::api
