/*
 * Stores the registry replica's text as a file or in the document store, and in the latter also
 * the change records added since. last_record_ ties the log to the snapshot: append_change sets
 * it, and save passes it on as the newest batch the snapshot covers. After a restart load_changes
 * sets it again from the stored rows, so it has to run before the first save for that save to
 * cover them.
 */
#include "engine/workspace/snapshot_store.hpp"

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"

namespace tessarin::engine::workspace {

Result<std::optional<std::string>> FileSnapshotStore::load() { return fs::read_file_if_exists(path_); }

Result<void> FileSnapshotStore::save(std::string_view text) { return fs::write_file_atomic(path_, text); }

Result<void> SnapshotStore::append_change(std::string_view) { return fail("this store keeps no change log"); }

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
}  // namespace

Result<std::optional<std::string>> DocsSnapshotStore::load() {
  auto stored = docs_->load_snapshot_text(doc_id);
  if (!stored) return fail(stored.error().text());
  // Set whenever the document store has no snapshot, even if the old file is missing too, so
  // snapshot_place names the place load() looked last.
  loaded_legacy_ = !*stored;
  if (*stored) return std::move(*stored);
  return legacy_.load();
}

std::string DocsSnapshotStore::snapshot_place() const {
  if (loaded_legacy_) return legacy_.snapshot_place();
  return fmt::format("{} (table snapshots, record {})", docs_->path().string(), doc_id);
}

Result<void> DocsSnapshotStore::save(std::string_view text) {
  std::string covered;
  {
    std::lock_guard lock(last_mutex_);
    covered = last_record_;
  }
  if (auto saved = docs_->save_snapshot(doc_id, bytes_of(text), sync::CoveredOutbox{.through_batch = covered}); !saved)
    return fail(saved.error().text());
  // The document store holds it now; the file of earlier engines would only
  // go stale.
  std::error_code ec;
  // Runs only after a successful save. A failed removal is ignored, since load() prefers the
  // document store's snapshot from now on.
  std::filesystem::remove(legacy_.path(), ec);
  return {};
}

}  // namespace tessarin::engine::workspace

namespace tessarin::engine::workspace {

Result<void> DocsSnapshotStore::append_change(std::string_view record) {
  std::string id = sync::new_batch_id();
  if (auto added = docs_->add_outbox_batch(doc_id, id, bytes_of(record)); !added) return fail(added.error().text());
  // Reached only once the batch is stored, so after a failed append last_record_ still names the
  // last good one.
  std::lock_guard lock(last_mutex_);
  last_record_ = std::move(id);
  return {};
}

Result<std::vector<ChangeRecord>> DocsSnapshotStore::load_changes() {
  auto rows = docs_->load_outbox(doc_id);
  if (!rows) return fail(rows.error().text());
  const std::string file = docs_->path().string();
  std::vector<ChangeRecord> records;
  records.reserve(rows->size());
  for (const auto& row : *rows)
    records.push_back({.text = std::string(row.bytes.begin(), row.bytes.end()),
                       .place = fmt::format("{} (table chat_outbox, record {} of {})", file, row.batch_id, doc_id)});
  std::lock_guard lock(last_mutex_);
  // The rows come oldest first, so the last is the newest; an empty log leaves last_record_ alone.
  if (!rows->empty()) last_record_ = rows->back().batch_id;
  return records;
}

}  // namespace tessarin::engine::workspace
