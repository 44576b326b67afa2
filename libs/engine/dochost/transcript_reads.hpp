// Reads of a chat document for the window and the sync service: the
// transcript as the watch sends it (continuations folded), the opening tail
// (a quick first item holding only the newest part of a long transcript)
// and the tail document (a bounded JSON digest of the last messages).
//
// Blocking: each reads the CRDT document and belongs on the blocking pool.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/transcript_update.hpp"

namespace tessarin::engine::dochost {

// Parts the opening tail holds at most (a message without parts counts 1).
inline constexpr std::size_t opening_tail_parts = 128;
// Logical messages the tail document keeps.
inline constexpr std::size_t tail_document_messages = 64;

// The transcript in order with continuations folded in.
Result<std::vector<doc::SessionMessageEntry>> read_transcript(const doc::ChatDoc& doc);

// The opening item: a reset of the newest messages (at most 128 parts, the
// oldest message kept possibly cut to its last parts), with the context
// usage, the replay baseline of those entries and "historyPending": true.
Result<json::Value> build_opening_tail(const doc::ChatDoc& doc);

// {"chatId", "schemaVersion": 1, "messages": the last 64 logical messages,
// "totalMessages", "updatedAt": now_ms}, written compactly.
Result<std::string> build_tail_document(const doc::ChatDoc& doc, std::int64_t now_ms);

}  // namespace tessarin::engine::dochost
