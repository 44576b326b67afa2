// Credential masking of agent output: the word-by-word masker used before
// text is logged, kept or shown, and the short-form scrubber of the error
// texts built from an agent's last standard-error lines.
//
// Pure functions with no state between calls; safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::harness {

namespace redact {

inline constexpr std::string_view redacted_marker = "[redacted]";
inline constexpr std::string_view code_marker = "[code]";

// The masked copy of `text`: secrets become "[redacted]", one-time user
// codes "[code]"; white space, keys, separators and URL structure stay.
std::string redact_text(std::string_view text);

// Whether `token` has the form of a credential (a JWT, a vendor key prefix,
// or a long random-looking word).
bool looks_like_secret(std::string_view token);

// Whether `token` has the form of a device sign-in code such as "ABCD-1234".
bool looks_like_user_code(std::string_view token);

// One token with its surrounding punctuation kept and its secret parts
// masked; `previous` is the word before it, lowered.
std::string sanitize_token(std::string_view token, std::string_view previous);

// The text after a leading "=>", ":" or "=", none when it starts with none.
std::optional<std::string_view> split_separator(std::string_view text);

// Offset of the first `quote` in `text` not escaped by a backslash.
std::optional<std::size_t> find_closing_quote(std::string_view text, char quote);

}  // namespace redact

// `text` with the token after each fixed marker ("bearer ", "basic ",
// "api_key=" and three vendor key prefixes) replaced by "[REDACTED]".
std::string scrub_tokens(std::string_view text);

}  // namespace tessarin::harness
