/*
 * Shapes a finished agent login for the vault and stores it through the client held in the
 * returned callback.
 */
#include "engine/cloud/cloud_logins.hpp"

namespace tessarin::engine::cloud {

LoginHandOver cloud_login_hand_over(CloudClient client, std::string agent_kind, std::vector<std::string> devices) {
  return [client = std::move(client), kind = std::move(agent_kind),
          devices = std::move(devices)](json::Value login) -> rt::Awaitable<std::expected<void, std::string>> {
    api::CredentialProvider provider{};
    json::Value body;
    // A Codex login arrives bare and is nested one level down, under authJson; a Claude login
    // already has the vault's shape and passes through unchanged.
    if (kind == "codex") {
      provider = api::CredentialProvider::Codex;
      json::Object wrapped;
      wrapped.set("authJson", std::move(login));
      body = json::Value(std::move(wrapped));
    } else if (kind == "claude-code") {
      provider = api::CredentialProvider::Claude;
      body = std::move(login);
    } else {
      co_return std::unexpected(kind + " sign-ins can't be connected to Cloud");
    }
    // The lambda isn't mutable, so its captures are const; the list is copied and the copy moved.
    std::vector<std::string> authorized = devices;
    auto stored = co_await client.store_login(provider, std::move(body), std::move(authorized));
    if (!stored) co_return std::unexpected(stored.error().message());
    co_return std::expected<void, std::string>{};
  };
}

}  // namespace tessarin::engine::cloud
