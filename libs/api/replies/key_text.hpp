// A device's 32-byte static key as replies carry it: Base64 with the
// URL-safe alphabet and no padding, 43 characters.
//
// Plain value and pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

struct PublicKeyText {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const PublicKeyText&, const PublicKeyText&) = default;
};

std::string format_public_key_text(const PublicKeyText& key);
// Fails unless the text is 43 characters of the URL-safe alphabet that
// decode to 32 bytes.
Result<PublicKeyText> parse_public_key_text(std::string_view text);
TESSARIN_JSON_TEXT(PublicKeyText, parse_public_key_text, format_public_key_text);

}  // namespace tessarin::api
