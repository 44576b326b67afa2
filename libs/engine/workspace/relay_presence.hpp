// The device-room relay's word on devices the registry room has not heard
// from lately: every 30 s each other device quiet for 45 s or more is
// asked about at the sync service (`GET {edge}/device/{id}/status`, its
// member "hostConnected"); a device whose host is connected counts as seen
// now, for the device list's `lastSeenAt` and for the presence answer of
// the device-room links.
//
// The task holds the host weakly and ends when it is gone; no lock is held
// across a request, and each request is bounded by 5 s.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/http/client.hpp"
#include "base/runtime/clock.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "rpc/device_room/access_token.hpp"

namespace tessarin::engine::workspace {

inline constexpr std::chrono::seconds relay_presence_period{30};
inline constexpr std::chrono::seconds relay_status_limit{5};

struct RelayPresenceOptions {
  std::weak_ptr<WorkspaceHost> host;
  std::shared_ptr<rpc::device_room::AccessTokenSource> tokens;
  http::Client* http = nullptr;  // outlives the task
  std::string base_url;          // the sync service's edge
  std::reference_wrapper<const rt::Clock> clock;
};

// "{base without trailing slashes}/device/{id}/status".
std::string relay_status_url(std::string_view base_url, std::string_view device_id);

// One pass; the number of devices the relay found connected.
rt::Awaitable<std::size_t> relay_presence_pass(const RelayPresenceOptions& options);

// A pass every 30 s (the first after one period) until the host is gone.
rt::Awaitable<void> run_relay_presence(RelayPresenceOptions options);

}  // namespace tessarin::engine::workspace
