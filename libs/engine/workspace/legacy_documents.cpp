/*
 * Reads and deletes the old workspace documents through the document store; a store error comes
 * back as a failure carrying its text, an absent document as an empty optional.
 */
#include "engine/workspace/legacy_documents.hpp"

namespace tessarin::engine::workspace {

Result<std::optional<std::vector<std::uint8_t>>> DocsLegacyDocuments::load_workspace() {
  auto stored = docs_->load_snapshot(workspace_doc_id);
  if (!stored) return fail(stored.error().text());
  return std::move(*stored);
}

Result<void> DocsLegacyDocuments::remove_older_workspace() {
  if (auto removed = docs_->delete_doc(older_workspace_doc_id); !removed) return fail(removed.error().text());
  return {};
}

}  // namespace tessarin::engine::workspace
