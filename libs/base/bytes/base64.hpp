// Standard Base64 (RFC 4648 alphabet, "=" padding) over OpenSSL's block
// coder: attachments and images sent inline, avatars, uploads; and its
// URL-safe form without padding (RFC 4648 section 5): key texts, PKCE
// verifiers and challenges, sign-in states, JWT payloads.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::bytes {

// One of the 64 characters of the alphabet ("=" is not).
bool is_base64_char(char c);

// Always padded to whole quads; no line breaks.
std::string base64_encode(std::string_view bytes);
// The length of base64_encode's text for `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return 4 * ((size + 2) / 3); }
// The same text written to `out`, which has room for base64_encoded_size
// bytes (and no more is written), for a caller that places it in a larger
// text of its own without a copy.
void base64_encode_to(std::string_view bytes, char* out);

// Whole quads of the alphabet with at most two "=" at the very end and
// nothing else (no white space, no line breaks); nullopt for any other
// text. Unused bits of the last character are not checked.
std::optional<std::string> base64_decode(std::string_view text);
// The same into `out`, reusing its room; false (and `out` unspecified) for
// text that is not Base64.
bool base64_decode_into(std::string_view text, std::string& out);

// Strict forms: the text must be the one encoding of its bytes (the unused
// bits of the last character zero). Padded as above, or without any "="
// (a length of 4n + 1 is never valid).
std::optional<std::string> base64_decode_canonical(std::string_view text);
std::optional<std::string> base64_decode_unpadded(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/"), never padded.
std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no "=", the one encoding of its bytes.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tessarin::bytes
