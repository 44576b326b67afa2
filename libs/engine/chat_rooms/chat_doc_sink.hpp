// ChatDocSink: the room client's way into one chat. Rows and checkpoints
// from the room import into the chat's document under the document's lock;
// the room cursor lives in the chat's shared `SyncCursor`; the outbox of
// outgoing batches is the docs store's.
//
// The sink keeps neither the document nor the open record alive: once the
// host evicted the chat, rows change nothing, checkpoints fail with "doc
// evicted" and every frontier counts as covered.
//
// A row that does not import, like one that waits for history the document
// lacks, leaves the cursor before it and reports "parked": the client then
// takes the room's checkpoint, so no row is ever skipped for good.
//
// Called from the client's tasks; every operation returns quickly (acks are
// removed by the shared `OutboxRetirer`).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "doc/chat/chat_doc.hpp"
#include "engine/chat_rooms/outbox_retirer.hpp"
#include "engine/dochost/open_chat.hpp"
#include "sync/chat/sink.hpp"
#include "sync/chat/sync_cursor.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::chat_rooms {

// The origin of commits that replay the room's history.
inline constexpr std::string_view replay_origin = "tessarin:transcript-replay";

class ChatDocSink final : public sync::ChatSyncSink {
public:
  ChatDocSink(std::string chat_id, const std::shared_ptr<dochost::OpenChat>& entry,
              std::shared_ptr<sync::DocsStore> store, std::shared_ptr<sync::SyncCursor> cursor,
              std::shared_ptr<OutboxRetirer> retirer);

  bool cursor_verified() override { return cursor_->verified_at_load(); }
  void set_cursor(std::uint64_t cursor) override { cursor_->set(cursor); }
  Result<std::vector<sync::ReplayBatch>> outbox_for_replay() override;
  Result<void> persist_batch(std::string_view batch_id, std::string_view bytes) override;
  Result<void> remove_batch(std::string_view batch_id) override;
  Result<void> mark_needs_checkpoint(std::string_view batch_id) override;
  bool apply_row(std::string_view bytes, std::uint64_t seq) override { return import_row(bytes, seq, false); }
  bool apply_replay_row(std::string_view bytes, std::uint64_t seq) override { return import_row(bytes, seq, true); }
  Result<void> apply_checkpoint(std::string_view bytes, std::uint64_t seq) override;
  // Reads the checkpoint as it arrives.
  std::shared_ptr<sync::CheckpointIntake> checkpoint_intake() override;
  bool covers_frontier(std::string_view frontier) override;
  void note_acked_seq(std::uint64_t seq) override { cursor_->raise(seq, true); }
  Result<std::string> export_unsynced(std::string_view frontier) override;
  std::size_t parked_changes() override;

  const std::shared_ptr<sync::SyncCursor>& cursor() const noexcept { return cursor_; }

private:
  bool import_row(std::string_view bytes, std::uint64_t seq, bool replay);
  // A checkpoint in whole or nothing, under the document's lock.
  Result<void> import_checkpoint(const std::function<Result<crdt::ImportStatus>(crdt::Document&)>& import,
                                 std::uint64_t seq);

  const std::string chat_id_;
  const std::weak_ptr<dochost::OpenChat> entry_;
  const std::weak_ptr<doc::ChatDoc> doc_;
  const std::shared_ptr<sync::DocsStore> store_;
  const std::shared_ptr<sync::SyncCursor> cursor_;
  const std::shared_ptr<OutboxRetirer> retirer_;
};

}  // namespace tessarin::engine::chat_rooms
