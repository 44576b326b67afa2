// The secrets of one authorization-code sign-in: the PKCE verifier and its
// S256 challenge (RFC 7636) and the random state that ties the browser's
// return to the sign-in that sent it there.
//
// Pure functions over OpenSSL's random source; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::oauth {

// `bytes` random bytes as unpadded base64url text (RFC 4648 section 5):
// a verifier or a state.
Result<std::string> random_url_token(std::size_t bytes = 32);

// BASE64URL(SHA256(verifier)): the challenge sent with the authorize request.
std::string s256_challenge(std::string_view verifier);

struct PkcePair {
  std::string verifier;   // 32 random bytes, 43 characters
  std::string challenge;  // its S256 challenge
};
Result<PkcePair> pkce_pair();

}  // namespace tessarin::oauth
