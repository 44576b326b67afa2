// What a Cloud runner asks of the edge with its own identity: an access
// token (proven with a signature of `runner-key`), the session the machine
// serves, the vault's grant of credentials, and the heartbeat. The
// routes are in the domain's README.
//
// One per runner engine; its operations may be awaited from any task (the
// token is cached under a lock held only between waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/vault_grant.hpp"
#include "engine/lifetime/runner/session_checkout.hpp"
#include <array>
#include <cstddef>
#include <filesystem>

namespace tessarin::http {
class Client;
}

namespace tessarin::engine::runner {

// The proof of the runner's identity it sends for a token.
struct RunnerTokenRequest {
  std::string org_id;
  std::string device_id;
  std::int64_t timestamp = 0;
  std::string signature;  // Base64 of the Ed25519 signature of runner_token_message()
};
TESSARIN_JSON_RECORD(RunnerTokenRequest, "RunnerTokenRequest", (org_id, "orgId", required),
                     (device_id, "deviceId", required), (timestamp, "timestamp", required),
                     (signature, "signature", required));

struct RunnerToken {
  std::string access_token;
  std::uint64_t expires_in = 300;
};
TESSARIN_JSON_RECORD(RunnerToken, "RunnerToken", (access_token, "accessToken", required),
                     (expires_in, "expiresIn", defaulted));

// The vault's grant (its records sit below the domains, which use it).
using dispatch::GithubGrant;
using dispatch::VaultGrant;

// Who the runner is and where its edge is (from `runner.json` and
// `runner-key`).
struct RunnerKey {
  std::string org_id;
  std::string device_id;
  std::string edge_url;
  std::array<std::byte, 32> seed{};  // the Ed25519 private key
};

// "tessarin-runner-token\n" org "\n" device "\n" timestamp: what is signed.
std::string runner_token_message(std::string_view org_id, std::string_view device_id, std::int64_t timestamp);
// The Ed25519 signature of `message` with the key's seed.
Result<std::string> ed25519_sign(const std::array<std::byte, 32>& seed, std::string_view message);

class RunnerEdge {
public:
  RunnerEdge(RunnerKey identity, std::shared_ptr<http::Client> http, const rt::Clock& clock);

  rt::Awaitable<Result<std::string>> access_token();
  rt::Awaitable<Result<RunnerSession>> session();
  rt::Awaitable<Result<VaultGrant>> grant();
  rt::Awaitable<Result<void>> heartbeat(std::uint32_t active_runs, std::uint32_t clients);

  const RunnerKey& identity() const noexcept { return identity_; }

private:
  rt::Awaitable<Result<std::string>> request(std::string method, std::string url, std::optional<std::string> body,
                                             bool with_token);

  RunnerKey identity_;
  std::string base_;
  std::shared_ptr<http::Client> http_;
  const rt::Clock* clock_;
  std::mutex mutex_;
  std::optional<std::string> token_;      // under mutex_
  rt::Instant token_expires_{};           // under mutex_
};

}  // namespace tessarin::engine::runner
