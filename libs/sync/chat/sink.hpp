// What a chat room client reaches of its chat: the document and the durable
// outbox, through the operations the chat rooms implement.
//
// Called from the client's tasks (the session, the frame handler, the HTTP
// fallback) and from whoever queues a local update, so implementations
// accept calls from any task; none of them may wait on the client. Each
// returns quickly: the outbox queues its writes, the document applies under
// its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/chat/checkpoint_intake.hpp"

namespace tessarin::sync {

struct ReplayBatch {
  std::string batch_id;
  std::string bytes;
};

class ChatSyncSink {
public:
  virtual ~ChatSyncSink() = default;
  // The stored cursor was verified when the chat was loaded.
  virtual bool cursor_verified() = 0;
  // Publishes the room cursor (0 when the room lost its state, or by the
  // one-time legacy repair).
  virtual void set_cursor(std::uint64_t cursor) = 0;
  // The outbox's batches in outbox order, to fill the pending ring.
  virtual Result<std::vector<ReplayBatch>> outbox_for_replay() = 0;
  // Writes a batch to the durable outbox (an id already there is kept).
  virtual Result<void> persist_batch(std::string_view batch_id, std::string_view bytes) = 0;
  // Deletes an acknowledged batch from the durable outbox.
  virtual Result<void> remove_batch(std::string_view batch_id) = 0;
  // Flags the outbox row so that the next checkpoint upload carries it.
  virtual Result<void> mark_needs_checkpoint(std::string_view batch_id) = 0;
  // Applies one room row; true when the document lacked its causal history
  // (the row is parked and a checkpoint refresh is due).
  virtual bool apply_row(std::string_view bytes, std::uint64_t seq) = 0;
  // The same for rows of a catch-up or a backfill.
  virtual bool apply_replay_row(std::string_view bytes, std::uint64_t seq) = 0;
  // Imports the room's checkpoint, which covers rows up to `seq`.
  virtual Result<void> apply_checkpoint(std::string_view bytes, std::uint64_t seq) = 0;
  // Where the session's next checkpoint download goes; its apply() imports
  // it (the session calls it while its client holds this sink). The
  // default keeps the bytes for apply_checkpoint; a sink that reads a
  // checkpoint as it arrives gives its own.
  virtual std::shared_ptr<CheckpointIntake> checkpoint_intake() {
    return std::make_shared<CheckpointBytes>(
        [this](std::string_view bytes, std::uint64_t seq) { return apply_checkpoint(bytes, seq); });
  }
  // The document already holds everything the frontier names.
  virtual bool covers_frontier(std::string_view frontier) = 0;
  // Raises the chat's acknowledged sequence to at least `seq`.
  virtual void note_acked_seq(std::uint64_t seq) = 0;
  // What the document holds back for missing history, as one digest of
  // the held changes (0: nothing held back).
  virtual std::size_t parked_changes() { return 0; }
  // After the room lost rows: the document's changes beyond `frontier`
  // (the room checkpoint's version vector; empty: everything), as one
  // update to push, so that what the room forgot comes back from the
  // devices that hold it. Empty when there is nothing to send.
  virtual Result<std::string> export_unsynced(std::string_view frontier) {
    (void)frontier;
    return std::string();
  }
};

}  // namespace tessarin::sync
