/*
 * Connects one chat's document to its room: incoming rows and checkpoints are imported into the
 * document, and local changes and queued batches are handed out for sending. The document is held
 * weakly, so each method that uses it first locks the pointer and has its own answer for a
 * document that is gone. Imports and reads of the document run under its edit lock, in a short
 * scope that ends before the cursor is touched. The cursor is raised only after an import that
 * succeeded with nothing pending, so a failed one can be repeated from the same place. The outbox
 * methods work on the store by chat id and don't need the document.
 */
#include "engine/chat_rooms/chat_doc_sink.hpp"

#include <span>
#include <unordered_set>

#include "base/log/log.hpp"
#include "crdt/codec/blob_stream.hpp"
#include "crdt/version_vector.hpp"
#include "sync/chat/client.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::chat2_host";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error store_error(const sync::StoreError& e) { return Error::store(e.text()); }

// A checkpoint read as its download brings it, so that once the last byte
// is in only its changes are left to import.
class StreamedCheckpoint final : public sync::CheckpointIntake {
public:
  using Import = std::function<Result<void>(Result<crdt::codec::DecodedBlob>, std::uint64_t)>;
  // The stream exists from construction on, because the other methods dereference it without a
  // check.
  explicit StreamedCheckpoint(Import import) : import_(std::move(import)) { stream_.emplace(); }

  void offload(sync::Offload offload) override {
    // Kept as well as passed on, since restart builds a new stream that has to be given it again.
    offload_ = std::move(offload);
    stream_->offload(offload_);
  }
  void expect(std::uint64_t total) override { stream_->expect(total); }
  void take(std::string_view piece) override { stream_->feed(bytes_of(piece)); }
  void restart() override {
    // The old stream goes first: its packing stops before its texts go.
    stream_.reset();
    stream_.emplace();
    stream_->offload(offload_);
  }

  // Finishing the stream yields either the decoded blob or its error; both go to the callback,
  // which has to handle the failure.
  Result<void> apply(std::uint64_t seq) override { return import_(stream_->finish(), seq); }

private:
  Import import_;
  sync::Offload offload_;
  std::optional<crdt::codec::BlobStream> stream_;
};

}  // namespace

ChatDocSink::ChatDocSink(std::string chat_id, const std::shared_ptr<dochost::OpenChat>& entry,
                         std::shared_ptr<sync::DocsStore> store, std::shared_ptr<sync::SyncCursor> cursor,
                         std::shared_ptr<OutboxRetirer> retirer)
    : chat_id_(std::move(chat_id)),
      entry_(entry),
      doc_(entry ? std::weak_ptr<doc::ChatDoc>(entry->doc) : std::weak_ptr<doc::ChatDoc>{}),
      store_(std::move(store)),
      cursor_(std::move(cursor)),
      retirer_(std::move(retirer)) {}

// Returns true when the client has to fetch a checkpoint or repair, not when the row was imported.
// A document that is gone gives false and leaves the cursor alone, so nothing is requested for it.
bool ChatDocSink::import_row(std::string_view bytes, std::uint64_t seq, bool replay) {
  auto entry = entry_.lock();
  auto doc = doc_.lock();
  if (!doc) return false;
  // Without the open record the row counts as live: nothing replays into a
  // closed chat's views.
  const std::string_view origin = replay && entry ? replay_origin : std::string_view{};
  // A placeholder error, needed so that the result can outlive the lock scope below.
  Result<crdt::ImportStatus> status = fail("not imported");
  {
    auto edit = doc->lock();
    status = doc->document().import(bytes_of(bytes), origin);
  }
  if (!status) {
    // Skipping the row would leave this document apart from the room's for
    // good: the cursor stays before it and the client takes a checkpoint.
    LOG_WARN(log_target, "chat2 sink: row import failed; holding cursor and requesting checkpoint",
             {"chat", chat_id_}, {"error", status.error().message()}, {"seq", seq});
    return true;
  }
  // An import can succeed and still hold changes back until their dependencies arrive. Raising the
  // cursor here would count the row as done while its changes are not yet applied.
  if (!status->pending.empty()) {
    LOG_WARN(log_target, "chat2 sink: row parked on missing deps; requesting repair", {"chat", chat_id_},
             {"cursor", seq});
    return true;
  }
  cursor_->raise(seq, false);
  return false;
}

Result<void> ChatDocSink::apply_checkpoint(std::string_view bytes, std::uint64_t seq) {
  return import_checkpoint([&](crdt::Document& doc) { return doc.import(bytes_of(bytes), replay_origin); }, seq);
}

std::shared_ptr<sync::CheckpointIntake> ChatDocSink::checkpoint_intake() {
  // The callback captures this sink by plain pointer, so the sink must still be alive when the
  // intake's apply runs.
  return std::make_shared<StreamedCheckpoint>([this](Result<crdt::codec::DecodedBlob> blob, std::uint64_t seq) {
    return import_checkpoint(
        [&](crdt::Document& doc) -> Result<crdt::ImportStatus> {
          // A decoding failure is returned as an import status, so it takes the same error path as
          // a failed import and the cursor stays put.
          if (!blob) return fail(std::move(blob.error()).context("cannot import CRDT blob"));
          return doc.import_decoded(std::move(*blob), replay_origin);
        },
        seq);
  });
}

// Shared by the whole-bytes and the streamed checkpoint, which differ only in the import callback.
// The callback runs with the edit lock held, so it must not take that lock itself.
Result<void> ChatDocSink::import_checkpoint(const std::function<Result<crdt::ImportStatus>(crdt::Document&)>& import,
                                            std::uint64_t seq) {
  auto entry = entry_.lock();
  auto doc = doc_.lock();
  if (!doc) return fail(Error("doc evicted"));
  Result<crdt::ImportStatus> status = fail("not imported");
  {
    auto edit = doc->lock();
    status = import(doc->document());
  }
  if (!status) return fail(Error("checkpoint import: " + status.error().message()));
  if (!status->pending.empty()) return fail(Error("checkpoint is missing causal dependencies"));
  cursor_->raise(seq, true);
  return {};
}

bool ChatDocSink::covers_frontier(std::string_view frontier) {
  auto doc = doc_.lock();
  // With no document left to fill, claiming coverage avoids fetching a checkpoint that could not
  // be applied.
  if (!doc) return true;
  auto wanted = crdt::VersionVector::decode(bytes_of(frontier));
  if (!wanted) {
    LOG_INFO(log_target, "chat2 frontier unreadable; fetching checkpoint", {"chat", chat_id_},
             {"bytes", frontier.size()});
    return false;
  }
  // An empty vector is included in every version, so the comparison below would report coverage
  // without proving anything.
  if (wanted->empty()) {
    LOG_INFO(log_target, "chat2 frontier decodes empty (vacuous); fetching checkpoint", {"chat", chat_id_});
    return false;
  }
  crdt::VersionVector local;
  {
    auto edit = doc->lock();
    local = doc->document().version();
  }
  return local.includes(*wanted);
}

// An empty string means there is nothing to send, and is also the answer when the document is
// gone. An empty frontier leaves the starting version empty, so the whole history is exported.
Result<std::string> ChatDocSink::export_unsynced(std::string_view frontier) {
  auto doc = doc_.lock();
  if (!doc) return std::string();
  crdt::VersionVector since;
  if (!frontier.empty()) {
    // An unreadable frontier sends everything: more bytes, nothing missed.
    if (auto decoded = crdt::VersionVector::decode(bytes_of(frontier))) since = std::move(*decoded);
  }
  std::vector<std::uint8_t> bytes;
  {
    auto edit = doc->lock();
    // Checked under the same lock as the export, so no edit can slip in between the two.
    if (since.includes(doc->document().version())) return std::string();
    bytes = doc->document().export_since(since);
  }
  return std::string(bytes.begin(), bytes.end());
}

// The result is a digest of the pending spans, not a count: comparing two results shows whether
// the parked set changed. Zero stands for nothing parked.
std::size_t ChatDocSink::parked_changes() {
  auto doc = doc_.lock();
  if (!doc) return 0;
  std::vector<crdt::IdSpan> held;
  {
    auto edit = doc->lock();
    held = doc->document().pending();
  }
  std::size_t digest = 0;
  for (const auto& span : held) {
    for (const auto part : {std::uint64_t(span.peer), std::uint64_t(span.counter), std::uint64_t(span.len)})
      digest = digest * 1'000'003 ^ std::hash<std::uint64_t>{}(part);
  }
  // Spans that happen to hash to 0 are reported as 1, to keep them distinct from an empty set.
  return held.empty() || digest != 0 ? digest : 1;
}

Result<std::vector<sync::ReplayBatch>> ChatDocSink::outbox_for_replay() {
  // Batches queued a moment ago are read too.
  if (auto flushed = store_->flush_outbox(); !flushed) return fail(store_error(flushed.error()));
  auto flagged = store_->load_outbox_for_checkpoint(chat_id_);
  if (!flagged) return fail(store_error(flagged.error()));
  auto rows = store_->load_outbox(chat_id_);
  if (!rows) return fail(store_error(rows.error()));
  std::unordered_set<std::string> owed;
  for (const auto& row : *flagged) owed.insert(row.batch_id);
  std::vector<sync::ReplayBatch> out;
  for (auto& row : *rows) {
    // A batch of exactly max_row_bytes is still replayed; only a larger one is flagged and left
    // out. If flagging fails the whole call fails, so the batch is not dropped silently.
    if (row.bytes.size() > sync::max_row_bytes) {
      // Too large for a row: it reaches the room inside a checkpoint.
      if (auto marked = store_->mark_needs_checkpoint(chat_id_, row.batch_id); !marked)
        return fail(store_error(marked.error()));
      continue;
    }
    // Batches already owed to a checkpoint are not sent as rows too.
    if (owed.contains(row.batch_id)) continue;
    out.push_back({std::move(row.batch_id), std::string(row.bytes.begin(), row.bytes.end())});
  }
  return out;
}

Result<void> ChatDocSink::persist_batch(std::string_view batch_id, std::string_view bytes) {
  // The publisher queued this device's batches already; an id stored
  // before keeps its first bytes and place.
  sync::OutboxBatch batch{std::string(batch_id), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  // A return of 0 is the only sign that the batch was not queued, so it must become an error.
  if (store_->queue_outbox_batch(chat_id_, batch) == 0) return fail(Error::store("the store is closing"));
  return {};
}

// Success here means only that the removal was handed to the retirer; no outcome is reported back.
Result<void> ChatDocSink::remove_batch(std::string_view batch_id) {
  retirer_->remove(chat_id_, batch_id);
  return {};
}

Result<void> ChatDocSink::mark_needs_checkpoint(std::string_view batch_id) {
  // The row may still sit in the writer's queue; the flag must not miss it.
  if (auto flushed = store_->flush_outbox(); !flushed) return fail(store_error(flushed.error()));
  if (auto marked = store_->mark_needs_checkpoint(chat_id_, batch_id); !marked) return fail(store_error(marked.error()));
  return {};
}

}  // namespace tessarin::engine::chat_rooms
