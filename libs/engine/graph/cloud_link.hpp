// The cloud link as the domains see it: how the engine's synced services
// (the chat rooms, the registry room, the device room) reach the product's
// cloud. The start-up hands it in when the engine has a cloud link (a
// synced engine, or a development engine with an edge token); no handle
// at all means the engine syncs nothing.
//
// Plain values and shared sources; every member is safe from any task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "rpc/device_room/access_token.hpp"

namespace tessarin::engine::graph {

struct CloudLink {
  // The edge, which also serves the sync service's rooms.
  std::string edge_url;
  // The access token of the moment (the signed-in user's, or the fixed one
  // of a development engine or a Cloud runner); its watch moves on every
  // sign-in, token refresh, organisation switch and sign-out.
  std::shared_ptr<rpc::device_room::AccessTokenSource> tokens;
  // The organisation the account's rooms belong to now: the session's for
  // a signed-in user (empty while signed out or without one), the
  // profile's for a fixed token.
  std::function<std::string()> current_org;
  // Registers what a switch of the sign-in's organisation waits for before
  // it answers (auth::Auth::follow_switches); none: nothing switches.
  std::function<void(std::function<rt::Awaitable<Result<void>>(std::string org)>)> follow_switches{};
};

// The development edge token as the environment sets it: the one reader of
// TESSARIN_EDGE_TOKEN, which the engine's settings are made from.
std::optional<std::string> edge_token_from(const env::Environment& env);

// Whether that token gives a development engine its cloud link: present
// and not blank.
bool edge_token_usable(const std::optional<std::string>& token);

}  // namespace tessarin::engine::graph
