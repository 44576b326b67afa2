#include "engine/workspace/snapshot_store.hpp"

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"

namespace tessarin::engine::workspace {

Result<std::optional<std::string>> FileSnapshotStore::load() { return fs::read_file_if_exists(path_); }

Result<void> FileSnapshotStore::save(std::string_view text) { return fs::write_file_atomic(path_, text); }

Result<std::optional<std::string>> DocsSnapshotStore::load() {
  auto stored = docs_->load_snapshot(doc_id);
  if (!stored) return fail(stored.error().text());
  if (*stored) return std::optional<std::string>(std::string((*stored)->begin(), (*stored)->end()));
  return legacy_.load();
}

Result<void> DocsSnapshotStore::save(std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto saved = docs_->save_snapshot(doc_id, bytes); !saved) return fail(saved.error().text());
  // The document store holds it now; the file of earlier engines would only
  // go stale.
  std::error_code ec;
  std::filesystem::remove(legacy_.path(), ec);
  return {};
}

}  // namespace tessarin::engine::workspace
