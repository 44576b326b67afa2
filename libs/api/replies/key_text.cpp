#include "api/replies/key_text.hpp"

#include <algorithm>

#include "base/bytes/base64.hpp"

namespace tessarin::api {
namespace {

constexpr std::size_t text_length = 43;  // ceil(32 * 8 / 6)

}  // namespace

std::string format_public_key_text(const PublicKeyText& key) {
  return bytes::base64url_encode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

Result<PublicKeyText> parse_public_key_text(std::string_view text) {
  // Strict decoding: the last character's two unused bits must be zero, so
  // only the one text of each key is accepted.
  auto decoded = text.size() == text_length ? bytes::base64url_decode(text) : std::nullopt;
  if (!decoded || decoded->size() != 32) return fail("invalid public key: expected 43 characters of URL-safe Base64");
  PublicKeyText key;
  std::copy_n(reinterpret_cast<const unsigned char*>(decoded->data()), key.bytes.size(), key.bytes.begin());
  return key;
}

}  // namespace tessarin::api
