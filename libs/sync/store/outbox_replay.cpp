/*
 * Feeds one chat's stored rows to its document in the order they were loaded, sorting each into
 * imported or set aside. The document's pending state decides how far a later snapshot covers the
 * outbox.
 */
#include "sync/store/outbox_replay.hpp"

#include "base/log/log.hpp"

namespace tessarin::sync {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

StoreResult<OutboxReplay> replay_outbox(DocsStore& store, std::string_view chat_id, crdt::Document& doc) {
  auto batches = store.load_outbox(chat_id);
  if (!batches) return std::unexpected(std::move(batches.error()));
  OutboxReplay replay;
  // Taken before the first import, so changes that were already waiting do not count against the
  // outbox rows.
  const auto pending_before = doc.pending();
  for (const auto& batch : *batches) {
    auto imported = doc.import(batch.bytes, "outbox");
    if (imported) {
      ++replay.imported;
      // Only while nothing waits for history no stored document holds does
      // the document hold every change of the rows so far.
      replay.held_back = doc.pending() != pending_before;
      // Can catch up: if row 2 leaves changes pending and row 3 resolves them, last_imported goes
      // from row 1 straight to row 3.
      if (!replay.held_back) replay.last_imported = batch.batch_id;
      continue;
    }
    const std::string reason = imported.error().chain_text();
    LOG_WARN(log_target, "chat2: outbox batch no longer imports; set aside for a checkpoint",
             {"chat", chat_id}, {"batch", batch.batch_id}, {"err", reason});
    if (auto r = store.set_aside_outbox_batch(chat_id, batch.batch_id, reason); !r) return std::unexpected(r.error());
    replay.set_aside.push_back(batch.batch_id);
  }
  if (replay.held_back)
    LOG_WARN(log_target, "chat2: outbox batches build on changes no stored document holds; they are kept",
             {"chat", chat_id}, {"covered_through", replay.last_imported});
  return replay;
}

}  // namespace tessarin::sync
