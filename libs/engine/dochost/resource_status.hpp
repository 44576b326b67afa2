// The resources report of `SyncStatus`: the open documents by what holds
// them (a viewer, a writer, a storage failure, an admitted room client),
// those waiting for sync admission and the oldest one's idle age, the
// admission budget, the process's file descriptors against their limit,
// and the store's outbox and job rows. Never fails: a part that cannot be
// read is null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "api/engine/sync_resources.hpp"
#include "base/runtime/task.hpp"
#include "sync/budget/budget.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::dochost {

class DocHost;
class OpenChat;

// Room clients active at once (the chat rooms' admission applies the same).
inline constexpr std::uint64_t active_client_limit = 28;

// The counts over `chats`, each looked at once; `now_ms` against their
// last use.
api::SyncResources count_resources(std::span<const std::shared_ptr<OpenChat>> chats, std::int64_t now_ms);

// The whole report for the host's open documents; the store's count runs
// on the blocking pool.
rt::Awaitable<api::SyncResources> resource_status(std::shared_ptr<DocHost> host);

}  // namespace tessarin::engine::dochost
