#include "sync/store/local_updates.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "crdt/codec/blob.hpp"

namespace tessarin::sync {

namespace {

constexpr std::string_view reorder_log_target = "tessarin_engine::chat2_host";
constexpr std::string_view host_log_target = "tessarin_engine::doc_host";

std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The export of `peer`'s atoms [from, to), or an error when the document
// does not hold all of them.
Result<std::vector<std::uint8_t>> export_range(crdt::Document& doc, crdt::PeerId peer, crdt::Counter from,
                                               crdt::Counter to) {
  auto bytes = doc.export_range(peer, from, to);
  auto meta = crdt::read_blob_meta(bytes, false);
  if (!meta) return fail(std::move(meta.error()));
  if (meta->start.get(peer) != from || meta->end.get(peer) != to || meta->end.entries().size() != 1)
    return fail("the document does not hold the changes to publish");
  return bytes;
}

}  // namespace

LocalUpdatePublisher::LocalUpdatePublisher(std::string chat_id, std::weak_ptr<LocalUpdateHost> record,
                                           std::shared_ptr<DocsStore> store, ReorderCursor start)
    : chat_id_(std::move(chat_id)), record_(std::move(record)), store_(std::move(store)), cursor_(start) {
  on_failure_ = std::make_shared<const OutboxFailureHandler>(
      [weak = record_, chat = chat_id_](const OutboxBatch& failed, const StoreError& error) {
        LOG_ERROR(host_log_target, "chat2: durable outbox write failed", {"chat", chat}, {"err", error.text()});
        if (auto r = weak.lock()) r->retain_failed_batch(failed);
      });
}

std::shared_ptr<LocalUpdatePublisher> LocalUpdatePublisher::create(crdt::Document& doc, std::string chat_id,
                                                                   std::weak_ptr<LocalUpdateHost> record,
                                                                   std::shared_ptr<DocsStore> store) {
  const auto peer = doc.peer_id();
  return std::make_shared<LocalUpdatePublisher>(std::move(chat_id), std::move(record), std::move(store),
                                                ReorderCursor{peer, doc.version().get(peer)});
}

crdt::Subscription LocalUpdatePublisher::listen(crdt::Document& doc) {
  return doc.subscribe_local_update(
      [self = shared_from_this()](std::span<const std::uint8_t> update) { self->on_local_update(update); });
}

crdt::Subscription LocalUpdatePublisher::subscribe(crdt::Document& doc, std::string chat_id,
                                                   std::weak_ptr<LocalUpdateHost> record,
                                                   std::shared_ptr<DocsStore> store) {
  return create(doc, std::move(chat_id), std::move(record), std::move(store))->listen(doc);
}

ReorderCursor LocalUpdatePublisher::cursor() const {
  std::lock_guard lock(cursor_mu_);
  return cursor_;
}

std::string LocalUpdatePublisher::last_queued() const {
  std::lock_guard lock(cursor_mu_);
  return last_queued_;
}

std::vector<std::vector<std::uint8_t>> LocalUpdatePublisher::pieces_of(std::span<const std::uint8_t> update,
                                                                       ReorderCursor& cursor, crdt::Document& doc) {
  // The blob comes from this process's own encoder: no checksum to check.
  auto meta = crdt::read_blob_meta(update, false);
  if (!meta || meta->end.entries().size() != 1) return {copy_of(update)};
  const auto [peer, end] = meta->end.entries().front();
  const crdt::Counter start = meta->start.get(peer);
  if (peer != cursor.peer) cursor = ReorderCursor{peer, start};
  const crdt::Counter next = cursor.next;
  if (end <= next) return {};  // published before
  cursor.next = end;
  if (start == next) return {copy_of(update)};
  // A hole after what was published, or an overlap with it: publish the
  // peer's changes from where the last piece ended.
  auto exported = export_range(doc, peer, next, end);
  if (!exported) {
    LOG_WARN(reorder_log_target, "chat2: couldn't reorder a local update; publishing it as is",
             {"err", exported.error().chain_text()});
    return {copy_of(update)};
  }
  return {std::move(*exported)};
}

void LocalUpdatePublisher::on_local_update(std::span<const std::uint8_t> update) {
  auto record = record_.lock();
  if (!record) return;  // the chat was closed: nothing to write or send
  auto client = record->lock_chat_client();
  std::lock_guard cursor_lock(cursor_mu_);
  for (auto& piece : pieces_of(update, cursor_, record->local_update_document())) {
    if (auto kept = take_kept(piece)) {
      // Stored before its commit: only sent on.
      record->push_update(kept->batch_id, kept->bytes);
      last_queued_ = std::move(kept->batch_id);
      continue;
    }
    OutboxBatch batch{new_batch_id(), std::move(piece)};
    store_->queue_outbox_batch(chat_id_, batch, on_failure_);
    // Sent whether or not the durable write succeeds: no call waits for
    // this change (a call's own is kept first), so nobody was told it
    // failed and it is never taken back, and the room keeps it should this
    // device lose it. A failed one stays retained in the record for the
    // sync admission to store again.
    record->push_update(batch.batch_id, batch.bytes);
    last_queued_ = std::move(batch.batch_id);
  }
}

Result<void> LocalUpdatePublisher::keep(std::span<const std::uint8_t> update) {
  auto record = record_.lock();
  if (!record) return fail(Error::store("the chat was closed; its change was not saved"));
  // The caller holds the chat's document: the store is waited for only so
  // long (see kept_change_wait), and no longer than the deadline the calling
  // thread set for its whole call, if one. Real time, not the store's clock:
  // it bounds SQLite's own busy sleeps and the wait for the connection,
  // which no simulated clock moves.
  auto until = rt::system_clock().now() + kept_change_wait;
  if (const auto call = LockWait::thread_deadline()) until = std::min(until, *call);
  // Written (or failed, and then retained) first: the change builds on them.
  if (auto flushed = store_->flush_outbox_until(until); !flushed) {
    LOG_WARN(host_log_target, "chat2: a change was refused: it could not be stored", {"chat", chat_id_},
             {"err", flushed.error().text()});
    return fail(Error::store(flushed.error().text()));
  }
  auto batches = record->retained_batches();
  const std::size_t earlier = batches.size();
  batches.push_back(OutboxBatch{new_batch_id(), copy_of(update)});
  if (auto stored = store_->add_outbox_batches_until(chat_id_, batches, until); !stored) {
    LOG_WARN(host_log_target, "chat2: a change was refused: it could not be stored", {"chat", chat_id_},
             {"err", stored.error().text()});
    return fail(Error::store(stored.error().text()));
  }
  record->retained_batches_stored(earlier);
  std::lock_guard lock(kept_mu_);
  kept_.push_back(std::move(batches.back()));
  return {};
}

std::optional<OutboxBatch> LocalUpdatePublisher::take_kept(std::span<const std::uint8_t> piece) {
  std::lock_guard lock(kept_mu_);
  if (kept_.empty()) return std::nullopt;
  // The update after a keep is the kept change's own commit (nothing else
  // commits in between). Another piece (the cursor had to be mended) is
  // published as any other; the stored batch stays in the outbox.
  auto kept = std::move(kept_.front());
  kept_.pop_front();
  if (!std::ranges::equal(kept.bytes, piece)) return std::nullopt;
  return kept;
}

}  // namespace tessarin::sync
