// The sign-in as the domains below it read it.
#pragma once

#include <memory>

#include "engine/auth/auth.hpp"
#include "engine/dispatch/account_sign_in.hpp"

namespace tessarin::engine::auth {

// Reads `auth` while it lives; once it is gone, a signed-out user.
std::shared_ptr<dispatch::AccountSignIn> account_sign_in_of(const std::shared_ptr<Auth>& auth);

}  // namespace tessarin::engine::auth
