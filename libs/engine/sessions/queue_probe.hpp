// The session runtime as the chat document host's queued delivery asks it
// (dochost::SessionProbe): whether a chat's turn runs or a cut run is being
// resumed, whether a pending usage-limit resume holds the chat's queue, and
// the run request of a queued message. Holds the session table weakly: the
// table holds the host.
#pragma once

#include <memory>

#include "engine/dochost/session_probe.hpp"

namespace tessarin::engine::sessions {

class Sessions;

std::shared_ptr<const dochost::SessionProbe> queue_probe(std::weak_ptr<Sessions> sessions);

}  // namespace tessarin::engine::sessions
