// The row watches whose catalogue row names peer rows (devices, spaces,
// chats, sessions) with the rows of paired hosts merged in: each item is the local item's rows, then every
// peer row whose key no local row has. A change of either side gives a new
// item.
//
// One stream per watch call, polled by that call's task; a helper task
// reads the local stream and ends with it.
#pragma once

#include "base/runtime/watch.hpp"
#include "engine/remote_peers/peer_rows.hpp"
#include "engine/remote_peers/remote_peers.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::remote_peers {

// The rows of a watch's `peer_rows` column; none for None.
std::optional<RowKind> row_kind(api::PeerRows rows);
// The rows that `method`'s watch merges (its row's column); none for a
// method whose stream is left as it is.
std::optional<RowKind> watched_rows(api::Method method);

rpc::ReplyStreamPtr merge_with_peers(rpc::ReplyStreamPtr local, rt::WatchReceiver<PeerViews> peers, RowKind kind);

}  // namespace tessarin::engine::remote_peers
