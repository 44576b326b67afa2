// Which preview coordinator link the engine keeps, from its sign-in:
//
// - account sign-in: the signed-in user's access token, and the link
//   follows the user's organisation (none while signed out or without an
//   organisation; a switch reconnects to the new one);
// - a fixed development token: the settings' edge token (not blank) with the
//   profile's organisation, as before product sign-in;
// - a Cloud runner: its token with the profile's organisation.
//
// None without an edge URL, a token source or, where the organisation is
// fixed, the profile's organisation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "engine/dispatch/account_sign_in.hpp"
#include "rpc/device_room/access_token.hpp"
#include "engine/previews/coordinator_link.hpp"

namespace tessarin::engine::previews {

std::optional<CoordinatorSettings> signed_in_coordinator_settings(
    const env::Environment& env, std::string edge_url, std::string profile_org,
    std::shared_ptr<rpc::device_room::AccessTokenSource> tokens,
    const std::shared_ptr<const dispatch::AccountSignIn>& sign_in);

}  // namespace tessarin::engine::previews
