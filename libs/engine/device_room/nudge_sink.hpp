// What this engine does with a nudge another device sent into its room: the
// nudge is first recorded as a durable sync job ("wake" for a chat, the
// account's "reconcile" for "*"), and only then acknowledged, so a crash
// between the two loses nothing (the sender nudges again without an ack);
// a chat's nudge then also runs its command drain and queued delivery at
// once, as a change of the chat would. The sync admission serves the job.
#pragma once

#include <memory>

#include "base/runtime/runtime.hpp"
#include "rpc/device_room/access_token.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::dochost {
class DocHost;
}

namespace tessarin::engine::device_room {

rpc::device_room::NudgeSink room_nudge_sink(std::weak_ptr<dochost::DocHost> host, rt::Executor executor,
                                            std::shared_ptr<sync::DocsStore> store);

}  // namespace tessarin::engine::device_room
