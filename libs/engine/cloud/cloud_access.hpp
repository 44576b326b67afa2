// Whether this engine can reach the Cloud now, and the client to do it
// with: none in the local scope, without an edge address, while nobody is
// signed in with an organisation, or with an organisation id that is
// blank. The sign-in's side comes through `CloudAccount`, which the
// assembly builds from the sign-in state.
//
// Shared by the Cloud handlers; client() reads the account each time and
// is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/replies/engine_info.hpp"
#include "engine/cloud/cloud_client.hpp"

namespace tessarin::engine::cloud {

// The signed-in account as the Cloud sees it.
struct CloudAccount {
  // The organisation to act for: the signed-in session's (none while
  // signed out or without one) under account sign-in, the local profile's
  // with a fixed token.
  std::function<std::optional<std::string>()> org_id;
  // The access token for the edge.
  TokenSource token;
};

struct CloudAccessOptions {
  api::WorkspaceScope scope = api::WorkspaceScope::Local;
  std::string edge_url;
  std::shared_ptr<const CloudAccount> account;
  std::shared_ptr<http::Client> http;
};

class CloudAccess {
public:
  explicit CloudAccess(CloudAccessOptions options) : options_(std::move(options)) {}

  std::optional<CloudClient> client() const;
  // The organisation client() would use; none when it gives no client.
  std::optional<std::string> org_id() const;

private:
  CloudAccessOptions options_;
};

}  // namespace tessarin::engine::cloud
