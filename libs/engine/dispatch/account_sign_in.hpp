// What a domain below the sign-in may read of it: whether the engine talks
// to the product's services with a fixed token or as a signed-in user, and
// that user's organisation; and the one thing it may ask of it, a fresh
// token refresh. The sign-in provides it; any task may call it.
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
  // A user is signed in now (with or without an organisation).
  virtual bool signed_in() const = 0;
  // `ProbeSync`'s retry: the refresh's failures forgotten and its loop woken
  // now instead of at the end of its back-off. Returns at once.
  virtual void reset_refresh() = 0;
};

}  // namespace tessarin::engine::dispatch
