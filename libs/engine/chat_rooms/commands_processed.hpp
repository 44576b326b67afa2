// Whether a chat's commands are all taken up: every pending command of its
// document is marked processed in the store. A wake job is finished and a
// seed flips only then.
//
// Blocks (document and store reads): run it on the blocking pool.
#pragma once

#include "doc/chat/chat_doc.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::chat_rooms {

// False also when the commands or a mark cannot be read.
bool commands_all_processed(const doc::ChatDoc& doc, sync::DocsStore& store);

}  // namespace tessarin::engine::chat_rooms
