// The token request of an OAuth sign-in: the authorization code (with its
// PKCE verifier) or a refresh token posted to the provider's token endpoint
// through base/http, and the token reply read. What differs from provider
// to provider is the caller's to give: the grant's fields and their
// encoding, and the texts of its failures (each provider words its own).
//
// The request follows no redirect (it carries a code, a verifier or a
// refresh token, which go to this address only), asks for JSON and takes
// at most 1 MiB of reply. The texts never get a token: only the client's
// failure, the status, the parser's message and the reply (for a provider
// that explains its refusal in it).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/client.hpp"
#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::oauth {

enum class GrantEncoding {
  json,  // a JSON object of the fields, as strings
  form,  // application/x-www-form-urlencoded, every byte but A-Z a-z 0-9 - . _ ~ escaped
};

struct TokenRequest {
  std::string url{};
  // The grant's fields, in the order sent.
  std::vector<std::pair<std::string, std::string>> fields{};
  GrantEncoding encoding = GrantEncoding::json;
  std::chrono::milliseconds timeout{15'000};
  // Off: a status outside 200-299 is a refusal, whatever the reply says.
  // On: a reply with an access token is taken whatever its status, and one
  // without is judged by what it says (no_tokens).
  bool token_decides = false;
  // Whether a reply without a refresh token lacks its tokens.
  bool needs_refresh_token = true;
};

struct TokenReply {
  long status = 0;
  std::string access_token{};
  std::optional<std::string> refresh_token{};
  // When the reply gave a whole number of seconds.
  std::optional<std::int64_t> expires_in{};
  // The whole reply, for the provider's own fields.
  json::Value body{};
};

enum class TokenFailure {
  unreachable,  // not sent, or no answer (the client's failure)
  refused,      // a status outside 200-299
  unreadable,   // an answer that is no JSON
  no_tokens,    // JSON without the tokens asked for
};

struct TokenError {
  TokenFailure kind = TokenFailure::unreachable;
  long status = 0;  // 0: no answer
  std::string text{};
};

// The caller's wording of each failure (`refused` is not asked for when
// the token decides).
struct TokenErrorTexts {
  std::function<std::string(std::string_view client_error)> unreachable{};
  std::function<std::string(long status)> refused{};
  std::function<std::string(std::string_view parse_error)> unreadable{};
  std::function<std::string(long status, const json::Value& reply)> no_tokens{};
};

// The client must outlive the await.
rt::Awaitable<std::expected<TokenReply, TokenError>> request_tokens(http::Client& client, TokenRequest request,
                                                                    TokenErrorTexts texts);

// The form encoding of GrantEncoding::form, for the authorize address too.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tessarin::oauth
