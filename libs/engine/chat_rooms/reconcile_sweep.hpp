// The account-wide reconcile sweep: a "reconcile" job (document "*") asks
// every chat this device hosts to catch up with its room. The admission
// walks the registry's chats in id order, 32 per cycle, and turns each
// batch into "wake" jobs; the job ends with an empty batch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/workspace/workspace_host.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::chat_rooms {

inline constexpr std::size_t reconcile_batch_size = 32;

// The ids of the chats hosted by `device` that sort after `after` (byte
// order), ascending, at most `reconcile_batch_size`.
std::vector<std::string> reconcile_batch(const workspace::RecordList<registry::Chat>& chats, std::string_view device,
                                         std::string_view after);

// One step of the sweep, blocking on the store: reads the reconcile job and,
// when there is one, hands the next batch with the job's version to the
// store (an empty batch finishes the job; a job scheduled meanwhile keeps
// its newer version and starts over). Store errors are dropped: the next
// cycle tries again. True when a step was taken.
bool reconcile_step(sync::DocsStore& store, const workspace::ChatList& chats, std::string_view device);

}  // namespace tessarin::engine::chat_rooms
