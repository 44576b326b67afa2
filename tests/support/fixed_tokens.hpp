// An access-token source that answers one token (or signed out), for the
// sync tests, the room peer and the sync benchmarks. Safe from any thread.
#pragma once

#include <atomic>
#include <string>

#include "rpc/device_room/access_token.hpp"

namespace tessarin::test {

struct FixedTokens final : rpc::device_room::AccessTokenSource {
  explicit FixedTokens(std::string t = "tok&en#1") : token(std::move(t)) {}
  std::string token;
  std::atomic<bool> signed_out{false};
  rt::WatchSender<std::uint64_t> changes{0};

  rt::Awaitable<std::expected<std::string, rpc::AccessTokenError>> access_token() override {
    if (signed_out) co_return std::unexpected(rpc::AccessTokenError::signed_out());
    co_return token;
  }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes.subscribe(); }
};

}  // namespace tessarin::test
