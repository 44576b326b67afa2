#include "api/replies/key_text.hpp"

#include <algorithm>

#include "base/bytes/base64.hpp"

namespace tessarin::api {
namespace {

constexpr std::size_t text_length = 43;  // ceil(32 * 8 / 6)

bool is_url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string format_public_key_text(const PublicKeyText& key) {
  // The standard alphabet with padding: 44 characters.
  std::string text = bytes::base64_encode(
      std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

Result<PublicKeyText> parse_public_key_text(std::string_view text) {
  if (text.size() != text_length || !std::all_of(text.begin(), text.end(), is_url_safe))
    return fail("invalid public key: expected 43 characters of URL-safe Base64");
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  standard += '=';
  auto decoded = bytes::base64_decode(standard);
  if (!decoded || decoded->size() != 32) return fail("invalid public key: expected 43 characters of URL-safe Base64");
  PublicKeyText key;
  std::copy_n(reinterpret_cast<const unsigned char*>(decoded->data()), key.bytes.size(), key.bytes.begin());
  // The last character carries two unused bits; only the one text of each
  // key is accepted.
  if (format_public_key_text(key) != text) return fail("invalid public key: expected 43 characters of URL-safe Base64");
  return key;
}

}  // namespace tessarin::api
