// The remote half of previews as the engine starts it: the signal queue,
// the peer layer and, when there is a cloud link, the signalling task to
// the preview coordinator. Without coordinator settings the queue is closed
// at once, so no other device learns of this one and remote opens fail.
#pragma once

#include <memory>
#include <optional>

#include "base/env/environment.hpp"
#include "engine/previews/coordinator_link.hpp"
#include "engine/previews/preview_hub.hpp"
#include "engine/previews/preview_peers.hpp"

namespace tessarin::engine::previews {

// The development scope's cloud link: the settings' edge token (not blank) as
// the bearer, the edge's base URL and the profile's organisation; none
// without a token or an organisation.
std::optional<CoordinatorSettings> development_coordinator_settings(const env::Environment& env,
                                                                    std::string edge_url, std::string org_id);

// The ICE servers of TESSARIN_PREVIEW_ICE_SERVERS (space-separated URLs;
// empty or "none" for no server), else the two public STUN servers.
std::vector<IceServer> ice_servers_from(const env::Environment& env);

// Builds the peer layer over the hub's local services and tracker, and
// spawns the signalling task on the tracker when `settings` are given. The
// caller hands the peers to what opens remote streams.
std::shared_ptr<PreviewPeers> start_remote_previews(PreviewHub& hub, const rt::Executor& ex,
                                                    std::shared_ptr<WebRtcStack> stack,
                                                    std::vector<IceServer> ice_servers,
                                                    std::optional<CoordinatorSettings> settings,
                                                    const rt::Clock& clock);

}  // namespace tessarin::engine::previews
