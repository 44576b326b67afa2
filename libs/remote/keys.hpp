// The texts of a 32-byte key: the key text (base64url without padding, 43
// characters) and the fingerprint (four groups of four hexadecimal digits).
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "remote/crypto.hpp"

namespace tessarin::remote {

std::string encode_key(const Key32& key);
// Exactly 43 characters of the URL-safe alphabet, no padding, no stray
// low bits in the last one; nullopt otherwise.
std::optional<Key32> decode_key(std::string_view text);
// "baff-e726-d961-dc5d": the first 8 bytes of BLAKE2s over the label and the key.
std::string fingerprint(const Key32& key);

}  // namespace tessarin::remote
