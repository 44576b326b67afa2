#include "sync/store/outbox_replay.hpp"

#include "base/log/log.hpp"

namespace tessarin::sync {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

StoreResult<OutboxReplay> replay_outbox(DocsStore& store, std::string_view chat_id, crdt::Document& doc) {
  auto batches = store.load_outbox(chat_id);
  if (!batches) return std::unexpected(std::move(batches.error()));
  OutboxReplay replay;
  for (const auto& batch : *batches) {
    auto imported = doc.import(batch.bytes, "outbox");
    if (imported) {
      ++replay.imported;
      replay.last_imported = batch.batch_id;
      continue;
    }
    const std::string reason = imported.error().chain_text();
    LOG_WARN(log_target, "chat2: outbox batch no longer imports; set aside for a checkpoint",
             {"chat", chat_id}, {"batch", batch.batch_id}, {"err", reason});
    if (auto r = store.set_aside_outbox_batch(chat_id, batch.batch_id, reason); !r) return std::unexpected(r.error());
    replay.set_aside.push_back(batch.batch_id);
  }
  return replay;
}

}  // namespace tessarin::sync
