/*
 * Turns voice refusal reasons into text and checks two strings before they become typed values. An
 * attempt key passes through uuid_digits, which reduces the accepted UUID spellings to 32
 * lowercase digits, and is then rebuilt with hyphens, so equal keys end up as equal strings. An
 * SDP offer is checked for length alone and copied unchanged. Bad input comes back as a failed
 * Result, and no state is kept between calls.
 */
#include "api/voice/voice_records.hpp"

#include <array>
#include <cctype>

namespace tessarin::api {

namespace {

// Indexed by the numeric value of VoiceUnavailable, so the order here must follow the enumerators;
// a reason inserted in only one place shifts the names after it.
constexpr std::array<std::string_view, 18> reason_names{
    "Disabled",         "Unsupported",
    "RemoteHost",       "WrongHarness",
    "ChatgptRequired",  "IncludedUsageUnavailable",
    "CreditExclusionUnverified", "AudioFormatUnverified",
    "DuplexUnverified", "Busy",
    "InvalidLease",     "StaleGeneration",
    "Overflow",         "DeviceUnavailable",
    "MicrophonePermissionDenied", "MicrophoneMetadataMissing",
    "Protocol",         "NativeRuntimeUnavailable"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hexadecimal digits of a UUID in one of its four textual forms:
// plain, hyphenated, hyphenated in braces, or after "urn:uuid:".
std::optional<std::string> uuid_digits(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    // Only the hyphenated form may follow the prefix; 32 plain digits after it are refused.
    if (text.size() != 36) return std::nullopt;
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 32) {
    digits = std::string(text);
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Checks both directions at once: a hyphen missing from its place fails, and so does one
      // anywhere else.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (hex_value(c) < 0) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

}  // namespace

std::string_view voice_reason_name(VoiceUnavailable reason) {
  const auto index = static_cast<std::size_t>(reason);
  // A value beyond the table reads as "Protocol" instead of indexing past its end.
  return index < reason_names.size() ? reason_names[index] : std::string_view("Protocol");
}

std::string voice_unavailable_text(VoiceUnavailable reason) {
  return "voice unavailable: " + std::string(voice_reason_name(reason));
}

Result<AttemptKey> parse_attempt_key(std::string_view text) {
  const auto digits = uuid_digits(text);
  if (!digits) return fail("invalid attempt key");
  // Digit 12 opens the third group, which holds the UUID version: in
  // 123e4567-e89b-42d3-a456-426614174000 it is the 4 of 42d3.
  if ((*digits)[12] != '4') return fail("attempt key must be random UUID v4");
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < digits->size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back((*digits)[i]);
  }
  return AttemptKey{std::move(out)};
}

Result<SdpOffer> parse_sdp_offer(std::string_view text) {
  if (text.empty() || text.size() > max_sdp_bytes) return fail("invalid SDP length");
  return SdpOffer{std::string(text)};
}

}  // namespace tessarin::api
