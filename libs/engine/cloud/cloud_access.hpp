// Whether this engine can reach the Cloud now, and the client to do it
// with: none in the local scope, without an edge address, while nobody is
// signed in with an organisation (account sign-in), or with an organisation
// id that is blank. With a fixed token instead of account sign-in the
// organisation is the local profile's.
//
// Shared by the Cloud handlers; client() reads the sign-in state each time
// and is safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/replies/engine_info.hpp"
#include "engine/cloud/cloud_client.hpp"

namespace tessarin::engine::auth {
class Auth;
}

namespace tessarin::engine::cloud {

struct CloudAccessOptions {
  api::WorkspaceScope scope = api::WorkspaceScope::Local;
  std::string edge_url;
  // The local profile's organisation.
  std::string profile_org_id;
  std::shared_ptr<auth::Auth> auth;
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
