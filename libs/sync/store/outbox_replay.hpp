#pragma once
// Replaying a chat's outbox into its document when the chat is loaded: the
// batches the service has not acknowledged hold changes the saved snapshot
// may lack. A batch the document refuses (damaged bytes, or a form this
// build no longer reads) is set aside instead of failing the load, so one
// bad batch never keeps a chat from opening: its bytes stay in the store,
// a warning names it, and the chat is marked for a checkpoint (its
// "checkpoint" job) so the room gets the state the document really has.
//
// Blocking (SQLite); the caller holds the document's own lock, as for any
// import.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/document.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::sync {

struct OutboxReplay {
  std::size_t imported = 0;
  std::vector<std::string> set_aside;  // batch ids, in outbox order
  // The last batch imported after which the document waits for nothing
  // (empty when none): a snapshot of the document from now on covers every
  // row up to it.
  std::string last_imported;
  // Rows after it build on changes neither the snapshot nor an earlier row
  // holds (a first snapshot that was never stored): no snapshot covers
  // them, and they stay.
  bool held_back = false;
};

// Fails only with a store error (reading the outbox, or setting a batch
// aside); the document then holds the batches imported so far.
StoreResult<OutboxReplay> replay_outbox(DocsStore& store, std::string_view chat_id, crdt::Document& doc);

}  // namespace tessarin::sync
