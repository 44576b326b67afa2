// A delivery pass: for every chat open in the host at the moment it starts,
// the command drain to its end and then the queued-message send, one
// tracked task per chat that ends at once with the host's shutdown (a pass
// cut during its drain sends nothing). The engine runs one when it opens,
// so work that waited in documents the open already loaded (a turn's
// recovery, a nudge that came early) goes out without another trigger.
// It also opens, one after another on a task of its own, every chat the
// store notes as holding work for this device (a queued message, a
// command not carried out: see DocHost::note_waiting_work), which no
// window may ever open; each one's change loop drains and delivers it as
// it opens.
#pragma once

#include <memory>

namespace tessarin::engine::dochost {

class DocHost;

// Returns at once; the starter gets no result.
void start_delivery_pass(const std::shared_ptr<DocHost>& host);
// The noted chats' opening, at the engine's start and once its store has
// moved to another organisation's; returns at once.
void open_chats_with_waiting_work(const std::shared_ptr<DocHost>& host);

}  // namespace tessarin::engine::dochost
