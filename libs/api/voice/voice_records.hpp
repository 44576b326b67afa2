// The records of the voice calls: the reasons a voice operation fails, the
// session state clients see, the lease a client presents on every call,
// the grant a preparation answers, the attempt keys, the payloads of the
// eight calls and the events of a session's stream.
//
// Plain records and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::api {

// Why a voice operation failed; one byte, the same codes in RPC errors, in
// a state's "reason" and in a closed event.
enum class VoiceUnavailable : std::uint8_t {
  Disabled,
  Unsupported,
  RemoteHost,
  WrongHarness,
  ChatgptRequired,
  IncludedUsageUnavailable,
  CreditExclusionUnverified,
  AudioFormatUnverified,
  DuplexUnverified,
  Busy,
  InvalidLease,
  StaleGeneration,
  Overflow,
  DeviceUnavailable,
  MicrophonePermissionDenied,
  MicrophoneMetadataMissing,
  Protocol,
  NativeRuntimeUnavailable,
};
TESSARIN_JSON_ENUM(VoiceUnavailable, (Disabled, "disabled"), (Unsupported, "unsupported"), (RemoteHost, "remoteHost"),
                   (WrongHarness, "wrongHarness"), (ChatgptRequired, "chatgptRequired"),
                   (IncludedUsageUnavailable, "includedUsageUnavailable"),
                   (CreditExclusionUnverified, "creditExclusionUnverified"),
                   (AudioFormatUnverified, "audioFormatUnverified"), (DuplexUnverified, "duplexUnverified"),
                   (Busy, "busy"), (InvalidLease, "invalidLease"), (StaleGeneration, "staleGeneration"),
                   (Overflow, "overflow"), (DeviceUnavailable, "deviceUnavailable"),
                   (MicrophonePermissionDenied, "microphonePermissionDenied"),
                   (MicrophoneMetadataMissing, "microphoneMetadataMissing"), (Protocol, "protocol"),
                   (NativeRuntimeUnavailable, "nativeRuntimeUnavailable"));

// The reason's name as messages print it ("InvalidLease").
std::string_view voice_reason_name(VoiceUnavailable reason);
// "voice unavailable: " and the name: the text of a failed voice call.
std::string voice_unavailable_text(VoiceUnavailable reason);

enum class VoicePhase : std::uint8_t { Closed, Checking, Starting, Active, Stopping, Failed };
TESSARIN_JSON_ENUM(VoicePhase, (Closed, "closed"), (Checking, "checking"), (Starting, "starting"), (Active, "active"),
                   (Stopping, "stopping"), (Failed, "failed"));

enum class VoiceWork : std::uint8_t { Idle, Working, AwaitingInput };
TESSARIN_JSON_ENUM(VoiceWork, (Idle, "idle"), (Working, "working"), (AwaitingInput, "awaitingInput"));

// The state of a session as clients see it.
struct VoiceState {
  std::string session_id;
  std::string chat_id;
  std::uint64_t generation = 0;
  VoicePhase phase = VoicePhase::Starting;
  bool muted = false;
  bool playing = false;
  VoiceWork work = VoiceWork::Idle;
  std::optional<VoiceUnavailable> reason;
  std::optional<std::string> voice;
  std::vector<std::string> voices;
  friend bool operator==(const VoiceState&, const VoiceState&) = default;
};
TESSARIN_JSON_RECORD(VoiceState, "VoiceState",
  (session_id, "sessionId", required),
  (chat_id, "chatId", required),
  (generation, "generation", required),
  (phase, "phase", required),
  (muted, "muted", required),
  (playing, "playing", required),
  (work, "work", required),
  (reason, "reason", optional, write_null),
  (voice, "voice", optional, write_null),
  (voices, "voices", defaulted));

// One voice session of the engine that hosts it. Keys it does not know are
// skipped.
struct VoiceLease {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string token;
  friend bool operator==(const VoiceLease&, const VoiceLease&) = default;
};
TESSARIN_JSON_RECORD(VoiceLease, "VoiceLease",
  (session_id, "sessionId", required),
  (generation, "generation", required),
  (token, "token", required));

// What a client presents on every call about a prepared session. Strict.
struct Lease {
  std::string host_device_id;
  VoiceLease voice;
  friend bool operator==(const Lease&, const Lease&) = default;
};
TESSARIN_JSON_RECORD_WITH(Lease, "Lease", deny_unknown,
  (host_device_id, "hostDeviceId", required),
  (voice, "voice", required));

// The answer to a successful preparation.
struct VoiceGrant {
  Lease lease;
  std::string chat_id;
  std::vector<std::string> voices;
  std::uint64_t heartbeat_seconds = 5;
  std::uint64_t lease_seconds = 15;
  friend bool operator==(const VoiceGrant&, const VoiceGrant&) = default;
};
TESSARIN_JSON_RECORD(VoiceGrant, "VoiceGrant",
  (lease, "lease", required),
  (chat_id, "chatId", required),
  (voices, "voices", required),
  (heartbeat_seconds, "heartbeatSeconds", required),
  (lease_seconds, "leaseSeconds", required));

// A client's name for one preparation attempt (and for a negotiation): a
// version-4 UUID, kept in lower-case hyphenated form whatever form it came in.
struct AttemptKey {
  std::string text;
  friend auto operator<=>(const AttemptKey&, const AttemptKey&) = default;
};
Result<AttemptKey> parse_attempt_key(std::string_view text);
inline std::string format_attempt_key(const AttemptKey& key) { return key.text; }
TESSARIN_JSON_TEXT(AttemptKey, parse_attempt_key, format_attempt_key);

// A WebRTC session description offer: 1 to 65536 bytes.
inline constexpr std::size_t max_sdp_bytes = 65536;
struct SdpOffer {
  std::string text;
  friend bool operator==(const SdpOffer&, const SdpOffer&) = default;
};
Result<SdpOffer> parse_sdp_offer(std::string_view text);
inline std::string format_sdp_offer(const SdpOffer& offer) { return offer.text; }
TESSARIN_JSON_TEXT(SdpOffer, parse_sdp_offer, format_sdp_offer);

// The payloads of the voice calls; each refuses keys it does not name.
struct PrepareVoice {
  AttemptKey attempt_key;
  doc::ChatConfig config;
  std::optional<std::string> voice;
  friend bool operator==(const PrepareVoice&, const PrepareVoice&) = default;
};
TESSARIN_JSON_RECORD_WITH(PrepareVoice, "Prepare", deny_unknown,
  (attempt_key, "attemptKey", required),
  (config, "config", required),
  (voice, "voice", optional));

struct NegotiateVoice {
  Lease lease;
  AttemptKey negotiation_id;
  SdpOffer offer;
};
TESSARIN_JSON_RECORD_WITH(NegotiateVoice, "Negotiate", deny_unknown,
  (lease, "lease", required),
  (negotiation_id, "negotiationId", required),
  (offer, "offer", required));

struct ConfirmVoiceMedia {
  Lease lease;
  AttemptKey negotiation_id;
  bool muted = false;
};
TESSARIN_JSON_RECORD_WITH(ConfirmVoiceMedia, "Confirm", deny_unknown,
  (lease, "lease", required),
  (negotiation_id, "negotiationId", required),
  (muted, "muted", required));

enum class VoiceMediaState : std::uint8_t { Ready, Failed, Closed };
TESSARIN_JSON_ENUM(VoiceMediaState, (Ready, "ready"), (Failed, "failed"), (Closed, "closed"));

struct ReportVoiceMedia {
  Lease lease;
  std::uint64_t sequence = 0;
  bool muted = false;
  VoiceMediaState state = VoiceMediaState::Ready;
};
TESSARIN_JSON_RECORD_WITH(ReportVoiceMedia, "Report", deny_unknown,
  (lease, "lease", required),
  (sequence, "sequence", required),
  (muted, "muted", required),
  (state, "state", required));

struct CancelVoiceAttempt {
  AttemptKey attempt_key;
};
TESSARIN_JSON_RECORD_WITH(CancelVoiceAttempt, "Cancel", deny_unknown,
  (attempt_key, "attemptKey", required));

// Replies.
struct VoiceCapabilitiesReply {
  std::string protocol = "voice-client-media-v1";
  bool client_webrtc = true;
  std::vector<std::string> voices;
};
TESSARIN_JSON_RECORD(VoiceCapabilitiesReply, "VoiceCapabilities",
  (protocol, "protocol", required),
  (client_webrtc, "clientWebrtc", required),
  (voices, "voices", required));

struct NegotiateVoiceReply {
  std::string negotiation_id;
  std::string answer;
};
TESSARIN_JSON_RECORD(NegotiateVoiceReply, "NegotiateReply",
  (negotiation_id, "negotiationId", required),
  (answer, "answer", required));

struct VoiceSequenceReply {
  std::uint64_t sequence = 0;
};
TESSARIN_JSON_RECORD(VoiceSequenceReply, "SequenceReply", (sequence, "sequence", required));

struct VoiceOkReply {
  bool ok = true;
};
TESSARIN_JSON_RECORD(VoiceOkReply, "OkReply", (ok, "ok", required));

}  // namespace tessarin::api
