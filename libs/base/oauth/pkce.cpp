/*
 * Makes the sign-in's random tokens and derives the PKCE challenge from the verifier, passing a
 * failure of the random source up to the caller.
 */
#include "base/oauth/pkce.hpp"

#include <openssl/rand.h>

#include <vector>

#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"

namespace tessarin::oauth {

Result<std::string> random_url_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // Any result but 1 ends the call, so an unfilled buffer is never encoded as a token.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return fail("no random bytes for the sign-in");
  return bytes::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string s256_challenge(std::string_view verifier) {
  const auto digest = bytes::sha256(verifier);
  return bytes::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<PkcePair> pkce_pair() {
  auto verifier = random_url_token(32);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  // Hashes the verifier's 43 characters, not the 32 raw bytes behind them.
  auto challenge = s256_challenge(*verifier);
  return PkcePair{std::move(*verifier), std::move(challenge)};
}

}  // namespace tessarin::oauth
