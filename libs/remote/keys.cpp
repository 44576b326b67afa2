/*
 * Converts keys to and from text by way of the api key text, and shortens a hash of a key to a
 * fingerprint.
 */
#include "remote/keys.hpp"

#include "api/replies/key_text.hpp"

namespace tessarin::remote {

std::string encode_key(const Key32& key) { return api::format_public_key_text(api::PublicKeyText{key}); }

std::optional<Key32> decode_key(std::string_view text) {
  auto parsed = api::parse_public_key_text(text);
  if (!parsed) return std::nullopt;
  return parsed->bytes;
}

std::string fingerprint(const Key32& key) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the label's final NUL in the hashed bytes.
  Key32 digest = hash_parts({"tessarin-fingerprint-v1\0"sv, as_view(key)});
  std::string hex = to_hex(as_view(digest).substr(0, 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

}  // namespace tessarin::remote
