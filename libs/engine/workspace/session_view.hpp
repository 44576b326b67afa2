// The session view: one list of agent sessions across the user's devices,
// sorted by chat id. The registry's session rows give the other devices'
// sessions; this device's live session table (fresher than the registry
// for its own chats) gives this device's.
//
// watch_sessions starts one task per call that rebuilds the list whenever
// either source changes; it ends when a source closes or when the caller
// dropped its interest handle (checked at the next change).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {

// The records of `registry_rows` of other devices, then `live` replacing
// any with the same chat id; sorted by chat id (byte order).
std::vector<registry::Session> build_session_view(std::string_view device_id,
                                                  const std::vector<registry::Session>& registry_rows,
                                                  const std::vector<registry::Session>& live);

struct SessionViewWatch {
  rt::WatchReceiver<SessionList> receiver;
  // The update task runs while this is held.
  std::shared_ptr<void> interest;
};

// Merges the host's registry sessions with `live`; the receiver already
// holds the first list. Needs the host's executor.
SessionViewWatch watch_sessions(WorkspaceHost& host, rt::WatchReceiver<SessionList> live);

}  // namespace tessarin::engine::workspace
