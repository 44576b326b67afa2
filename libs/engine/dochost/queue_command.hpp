// `QueueCommand`: a session command (run, steer, interrupt or an answer)
// appended to the chat's command list, where the chat's command drain on
// the hosting device carries it out. The answer comes once the command is
// durable; one that cannot be stored is deleted again before the refusal,
// with `send_lock` held throughout, so no drain carries it out. A
// coroutine; the document work runs on the blocking pool.
#pragma once

#include <memory>

#include "api/chats/command_params.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::dochost {

class DocHost;

// How long a queued command may wait for its drain.
inline constexpr std::int64_t queued_command_lifetime_ms = 86'400'000;

rt::Awaitable<Result<api::QueuedCommandReply>> queue_command(std::shared_ptr<DocHost> host,
                                                             api::QueueCommandParams params);

}  // namespace tessarin::engine::dochost
