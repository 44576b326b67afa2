// The workspace documents of engines before the registry replica, as the
// load meets them in the document store: "workspace2", the CRDT document
// that is migrated into a new replica (and kept as it is), and "workspace",
// an older one that nothing reads any more and the load removes.
//
// Blocking calls, safe from any thread (the document store serialises them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::workspace {

class LegacyDocuments {
public:
  virtual ~LegacyDocuments() = default;
  // The stored bytes of "workspace2"; none when it was never written.
  virtual Result<std::optional<std::vector<std::uint8_t>>> load_workspace() = 0;
  virtual Result<void> remove_older_workspace() = 0;
};

class DocsLegacyDocuments final : public LegacyDocuments {
public:
  static constexpr std::string_view workspace_doc_id = "workspace2";
  static constexpr std::string_view older_workspace_doc_id = "workspace";

  explicit DocsLegacyDocuments(std::shared_ptr<sync::DocsStore> docs) : docs_(std::move(docs)) {}

  Result<std::optional<std::vector<std::uint8_t>>> load_workspace() override;
  Result<void> remove_older_workspace() override;

private:
  std::shared_ptr<sync::DocsStore> docs_;
};

}  // namespace tessarin::engine::workspace
