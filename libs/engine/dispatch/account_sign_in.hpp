// What a domain below the sign-in may read of it: whether the engine talks
// to the product's services with a fixed token or as a signed-in user, and
// that user's organisation. The sign-in provides it; any task may call it.
#pragma once

#include <string>

namespace tessarin::engine::dispatch {

class AccountSignIn {
public:
  virtual ~AccountSignIn() = default;
  // A fixed token (a development token or a Cloud runner's) rather than a
  // user's own sign-in.
  virtual bool uses_fixed_token() const = 0;
  virtual bool is_cloud_runner() const = 0;
  // The signed-in user's organisation; empty while signed out or without one.
  virtual std::string current_org() const = 0;
};

}  // namespace tessarin::engine::dispatch
