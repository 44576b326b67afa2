// What a checkpoint upload carries, taken at one moment: the chat
// document's snapshot, the snapshot's frontier (its version vector in the
// CRDT library's encoding, sent as "x-chat2-frontier"), and the outbox
// batches flagged for a checkpoint that the snapshot contains, whose rows
// the upload then retires.
//
// A batch counts as covered only when the snapshot's version is equal to or
// newer than the version the batch ends at: a batch concurrent with the
// snapshot holds a change the snapshot lacks, and retiring it would lose
// that change. Blocking (the store and the export).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "doc/chat/chat_doc.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::chat_rooms {

struct PreparedCheckpoint {
  std::vector<std::uint8_t> snapshot;
  std::vector<std::uint8_t> frontier;
  std::vector<std::string> covered;  // batch ids, in outbox order
};

// Whether a snapshot at `snapshot_version` holds everything of `batch`; a
// batch whose bytes do not read (checksum, truncation) never is.
bool batch_covered(const crdt::VersionVector& snapshot_version, std::span<const std::uint8_t> batch);

// None when the document cannot be exported or its snapshot not read back.
std::optional<PreparedCheckpoint> prepare_checkpoint(sync::DocsStore& store, std::string_view chat_id,
                                                     doc::ChatDoc& doc);

}  // namespace tessarin::engine::chat_rooms
