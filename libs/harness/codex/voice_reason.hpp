// The one-byte result and end code of Codex realtime voice: the same codes
// as the engine's voice reasons, with 255 for none (success, or a realtime
// session that ended without error).
//
// Plain values, safe from any thread.
#pragma once

#include <cstdint>

namespace tessarin::harness::codex_voice {

enum class VoiceReason : std::uint8_t {
  Disabled = 0,
  Unsupported = 1,
  RemoteHost = 2,
  WrongHarness = 3,
  ChatgptRequired = 4,
  IncludedUsageUnavailable = 5,
  CreditExclusionUnverified = 6,
  AudioFormatUnverified = 7,
  DuplexUnverified = 8,
  Busy = 9,
  InvalidLease = 10,
  StaleGeneration = 11,
  Overflow = 12,
  DeviceUnavailable = 13,
  MicrophonePermissionDenied = 14,
  MicrophoneMetadataMissing = 15,
  Protocol = 16,
  NativeRuntimeUnavailable = 17,
  None = 255,
};

}  // namespace tessarin::harness::codex_voice
