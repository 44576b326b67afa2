// A delivery pass: for every chat open in the host at the moment it starts,
// the command drain to its end and then the queued-message send, one
// tracked task per chat that ends at once with the host's shutdown (a pass
// cut during its drain sends nothing). The engine runs one when it opens,
// so work that waited in documents the open already loaded (a turn's
// recovery, a nudge that came early) goes out without another trigger.
#pragma once

#include <memory>

namespace tessarin::engine::dochost {

class DocHost;

// Returns at once; the starter gets no result.
void start_delivery_pass(const std::shared_ptr<DocHost>& host);

}  // namespace tessarin::engine::dochost
