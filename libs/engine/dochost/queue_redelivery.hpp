// Queued messages held on the session runtime's state (a turn running, a
// resume on its way) move as soon as that state changes, not only at the
// chat's next document change: every change the session table announces
// runs the queued delivery of each chat open at that moment, one chat after
// the other. Changes that come during a pass coalesce into one more pass
// (a watch keeps only that something changed).
//
// The task runs on the host's task tracker and ends with the host's
// shutdown or when the session table's watch closes.
#pragma once

#include <cstdint>
#include <memory>

#include "base/runtime/watch.hpp"

namespace tessarin::engine::dochost {

class DocHost;

// Returns at once; `session_changes` is the session table's change watch.
void start_queue_redelivery(const std::shared_ptr<DocHost>& host, rt::WatchReceiver<std::uint64_t> session_changes);

}  // namespace tessarin::engine::dochost
