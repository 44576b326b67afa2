// The published views of the registry: one pass recomputes the chats,
// devices, sessions and spaces lists, the mesh settings and the sidebar
// preferences from the replica and publishes each one that changed; on the
// way it unpins chats that no longer exist.
//
// A pass answers the stored changes that wait for their views (every one
// stored before it began, all shown in what it publishes).
//
// Synchronous; takes the locks it needs and must be called with none of the
// host's locks held but the save lock. Called by the snapshot worker after
// every registry change and on its 15-second tick, by the room link, and by
// every flush that stored writes whose rows the lists held back: that pass
// shows them and answers their calls at once.
#pragma once

#include "engine/workspace/view_cache.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {

// The decoded rows of the long lists, kept between passes.
struct ViewCaches {
  TableCache<registry::Chat> chats;
  TableCache<registry::Space> spaces;
  TableCache<registry::Session> sessions;
};

// `force_devices` publishes the device list even when it did not change, so
// that online states age. True when any view was published.
bool refresh_views(WorkspaceHost& host, bool force_devices);

// Rebuilds the sidebar preferences from `doc` (its lock held by the caller)
// and publishes them when they differ from the current ones (true then);
// the revision counts the publications and `synced`, once set, stays set.
bool publish_prefs_view(WorkspaceHost& host, const registry::RegistryDoc& doc, bool ready);

}  // namespace tessarin::engine::workspace
