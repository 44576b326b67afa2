// The host's snapshot worker: after a registry change it refreshes the
// views at once, or, when the last refresh that published began less than
// 2 ms ago, 2 ms after it began (so that a stream of changes costs one
// refresh per 2 ms rather than one per change, while no change waits longer
// than that for its views; a change kept before its answer is shown, and
// answered, by the pass of the flush that stored it, never by this one's
// timing); it saves the snapshot one second after the first change of
// a burst (one save per burst, never more than one a second, one at a time),
// on the blocking pool while the views go on being refreshed; every 15
// seconds it queues this device's presence beat on the room client and
// republishes the device list. It ends when the host or its revision
// channel is gone.
//
// The flusher stores at once whenever a change waits in `keep` (one
// change-log record for all that wait; those that come during it share the
// next), beside the worker so that views need not wait for it; each flush
// that stored a change runs the views pass that shows it and answers it. The
// worker's save is then the log's compaction: the snapshot it writes drops
// the records it covers. It ends when the host is
// gone (the host wakes it on its way out).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {

inline constexpr std::chrono::seconds snapshot_delay{1};
inline constexpr std::chrono::milliseconds view_spacing{2};
inline constexpr std::chrono::seconds presence_tick{15};

// `save_owed`: the load put off its save, made one second after the start.
rt::Awaitable<void> run_registry_snapshot_worker(std::weak_ptr<WorkspaceHost> host,
                                                 rt::WatchReceiver<std::uint64_t> changes, bool save_owed = false);

rt::Awaitable<void> run_registry_flusher(std::weak_ptr<WorkspaceHost> host, std::shared_ptr<rt::Notify> requests);

}  // namespace tessarin::engine::workspace
