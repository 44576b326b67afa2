// Edit leases of queued messages. While one window edits a queued message,
// its "editing" gate keeps it from being sent and keeps other editors out
// for 60 seconds at a time; a lease that runs out becomes a "reviewRequired"
// gate, so an abandoned edit is neither lost nor sent unseen.
//
// The three methods make the host check and hold the chat's `send_lock`;
// the expiry task (`DocHost::schedule_lease_expiry`) takes it too. Leases
// are timed on the host's clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/queue/queue_params.hpp"
#include "api/replies/queue_edit.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::dochost {

class DocHost;
class OpenChat;

inline constexpr std::int64_t edit_lease_ms = 60'000;

rt::Awaitable<Result<api::BeginEditReply>> begin_queued_message_edit(std::shared_ptr<DocHost> host,
                                                                     api::BeginQueuedMessageEditParams params);
rt::Awaitable<Result<api::RenewEditReply>> renew_queued_message_edit(std::shared_ptr<DocHost> host,
                                                                     api::RenewQueuedMessageEditParams params);
rt::Awaitable<Result<api::FinishEditReply>> finish_queued_message_edit(std::shared_ptr<DocHost> host,
                                                                       api::FinishQueuedMessageEditParams params);

// The expiry task of one lease: at its expiry, when the chat is still open
// and the entry still carries that very lease, its gate becomes
// "reviewRequired". It waits on the monotonic clock, at most the lease's
// length, so a wall clock set back holds no lease longer. It never keeps
// the chat open by itself.
rt::Awaitable<void> expire_edit_lease(std::shared_ptr<DocHost> host, std::weak_ptr<OpenChat> chat,
                                      std::string entry_id, std::string lease_id, std::int64_t expires_at_ms);

}  // namespace tessarin::engine::dochost
