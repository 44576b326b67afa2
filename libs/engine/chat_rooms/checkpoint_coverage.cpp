#include "engine/chat_rooms/checkpoint_coverage.hpp"

#include "crdt/codec/blob.hpp"

namespace tessarin::engine::chat_rooms {

bool batch_covered(const crdt::VersionVector& snapshot_version, std::span<const std::uint8_t> batch) {
  auto meta = crdt::read_blob_meta(batch, true);
  if (!meta) return false;
  return snapshot_version.includes(meta->end);
}

std::optional<PreparedCheckpoint> prepare_checkpoint(sync::DocsStore& store, std::string_view chat_id,
                                                     doc::ChatDoc& doc) {
  // Batches queued before the export are read too.
  (void)store.flush_outbox();
  auto flagged = store.load_outbox_for_checkpoint(chat_id);
  // Under the document's lock, so the export never commits half of a
  // writer's entry (nor a change a caller has yet to keep).
  auto snapshot = [&] {
    auto edits = doc.lock();
    return doc.export_snapshot();
  }();
  if (!snapshot) return std::nullopt;
  auto meta = crdt::read_blob_meta(*snapshot, true);
  if (!meta) return std::nullopt;
  PreparedCheckpoint out;
  out.frontier = meta->end.encode();
  if (flagged) {
    for (const auto& batch : *flagged)
      if (batch_covered(meta->end, batch.bytes)) out.covered.push_back(batch.batch_id);
  }
  out.snapshot = std::move(*snapshot);
  return out;
}

}  // namespace tessarin::engine::chat_rooms
