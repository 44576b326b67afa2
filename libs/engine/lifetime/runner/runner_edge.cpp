/*
 * Talks to the cloud edge on behalf of a runner, proving its identity with an Ed25519 signature
 * that it exchanges for a short-lived bearer token. Session, grant and heartbeat calls all go
 * through one request helper, which fetches the token first when asked to. The token is cached
 * under a mutex and replaced once its shortened lifetime has passed. Failures come back as results
 * with readable text, not as a raw HTTP status.
 */
#include "engine/lifetime/runner/runner_edge.hpp"

#include <openssl/evp.h>

#include "base/bytes/base64.hpp"
#include "base/http/client.hpp"
#include "base/http/request.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace tessarin::engine::runner {

// These are the exact bytes that get signed: four fields joined by single newlines, with none at
// the end. Any change to the order or separators changes the signature.
std::string runner_token_message(std::string_view org_id, std::string_view device_id, std::int64_t timestamp) {
  return "tessarin-runner-token\n" + std::string(org_id) + "\n" + std::string(device_id) + "\n" +
         std::to_string(timestamp);
}

// Signs with the raw 32-byte seed as the private key and returns the signature as 64 raw bytes,
// not text.
Result<std::string> ed25519_sign(const std::array<std::byte, 32>& seed, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      &EVP_PKEY_free);
  if (!pkey) return fail("runner-key can't be used for signing");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 hashes the message itself, so no digest is named and the whole message goes in through
  // the one-shot call. A context that could not be allocated ends in the same error.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail("signing with runner-key failed");
  signature.resize(length);
  return signature;
}

// The base address is read from the member because the parameter has already been moved from, so
// `identity_` must be initialised before `base_`. Trailing slashes are stripped since every path
// added later starts with one. The clock is kept by pointer and must outlive this object.
RunnerEdge::RunnerEdge(RunnerKey identity, std::shared_ptr<http::Client> http, const rt::Clock& clock)
    : identity_(std::move(identity)), base_(identity_.edge_url), http_(std::move(http)), clock_(&clock) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

rt::Awaitable<Result<std::string>> RunnerEdge::request(std::string method, std::string url,
                                                       std::optional<std::string> body, bool with_token) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  // A redirect is not followed, so a 3xx answer ends as an error in the status check below.
  r.follow_redirects = false;
  r.headers.push_back("Accept: application/json");
  // The token exchange passes false here; otherwise access_token() and request() would call each
  // other without end.
  if (with_token) {
    auto token = co_await access_token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    r.bearer = std::move(*token);
  }
  if (body) {
    r.headers.push_back("Content-Type: application/json");
    r.body = std::move(*body);
  }
  auto response = co_await http_->request(std::move(r));
  if (!response) co_return fail("Couldn't reach Tessarin Cloud: " + response.error().message());
  if (response->status < 200 || response->status >= 300)
    co_return fail("Tessarin Cloud answered HTTP " + std::to_string(response->status));
  co_return std::move(response->body);
}

rt::Awaitable<Result<std::string>> RunnerEdge::access_token() {
  {
    // The lock's scope closes before the first co_await, because a std::mutex must be released by
    // the thread that took it and the coroutine may resume on another. Callers that find the token
    // expired at the same moment each fetch one, and the last to finish is the one kept.
    std::lock_guard lock(mutex_);
    if (token_ && clock_->now() < token_expires_) co_return *token_;
  }
  const auto& config = identity_;
  // One reading of the wall clock goes into both the signed message and the request, so the two
  // agree. Expiry is measured separately, with now().
  const auto timestamp = clock_->wall_ms();
  auto signature = ed25519_sign(identity_.seed, runner_token_message(config.org_id, config.device_id, timestamp));
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  RunnerTokenRequest proof{.org_id = config.org_id,
                           .device_id = config.device_id,
                           .timestamp = timestamp,
                           .signature = bytes::base64_encode(*signature)};
  std::string url = base_ + "/v1/runner/token";
  std::string method = "POST";
  std::string text = json::write(proof);
  auto body = co_await request(std::move(method), std::move(url), std::move(text), false);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto token = json::read<RunnerToken>(std::string_view(*body));
  if (!token) co_return fail("Tessarin Cloud sent an unreadable runner token: " + token.error().message());
  std::lock_guard lock(mutex_);
  // Copied here, as the parsed token's own string is moved out to the caller at the end.
  token_ = token->access_token;
  // Renewed a little before the edge would refuse it.
  const auto lifetime = std::chrono::seconds(token->expires_in > 30 ? token->expires_in - 30 : token->expires_in);
  // Counted from the arrival of the answer: a token good for 300 seconds is reused for 270, while
  // one of 30 seconds or less keeps its full time.
  token_expires_ = clock_->now() + lifetime;
  co_return std::move(token->access_token);
}

// Sends an authenticated GET and parses the body; a failure to get the token comes back through
// the same path as a failed request.
rt::Awaitable<Result<RunnerSession>> RunnerEdge::session() {
  std::string url = base_ + "/v1/runner/session";
  std::string method = "GET";
  auto body = co_await request(std::move(method), std::move(url), std::nullopt, true);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto session = json::read<RunnerSession>(std::string_view(*body));
  if (!session) co_return fail("Tessarin Cloud sent an unreadable session: " + session.error().message());
  co_return std::move(*session);
}

rt::Awaitable<Result<VaultGrant>> RunnerEdge::grant() {
  std::string url = base_ + "/v1/runner/grant";
  std::string method = "GET";
  auto body = co_await request(std::move(method), std::move(url), std::nullopt, true);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto grant = json::read<VaultGrant>(std::string_view(*body));
  if (!grant) co_return fail("Tessarin Cloud sent an unreadable grant");  // the body may hold a token
  co_return std::move(*grant);
}

// Reports two counts as a JSON object; the answer's body is ignored and any 2xx status counts as
// success.
rt::Awaitable<Result<void>> RunnerEdge::heartbeat(std::uint32_t active_runs, std::uint32_t clients) {
  json::Object beat;
  beat.set("activeRuns", json::Value(static_cast<std::uint64_t>(active_runs)));
  beat.set("clients", json::Value(static_cast<std::uint64_t>(clients)));
  std::string url = base_ + "/runner/heartbeat";
  std::string body = json::write(json::Value(std::move(beat)));
  std::string method = "POST";
  auto done = co_await request(std::move(method), std::move(url), std::move(body), true);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>{};
}

}  // namespace tessarin::engine::runner
