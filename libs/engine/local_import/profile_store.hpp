// The local profile's store, opened for the import: its `docs.sqlite3`
// (brought to the current schema, its log checkpointed) and the registry
// replica restored from its "registry1" document. Closed when the value
// goes away.
//
// Blocking; one value per operation, used by one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "doc/registry/doc.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::local_import {

struct LocalProfileStore {
  std::shared_ptr<sync::DocsStore> docs;
  registry::RegistryDoc registry;
};

// None when there is nothing to import: no `docs.sqlite3` in `folder`, no
// stored registry in it, or the file is the account's own store
// (`current`). Fails with "store: ..." when it cannot be opened or read and
// "doc: ..." when its registry does not load.
Result<std::optional<LocalProfileStore>> open_profile_store(const std::filesystem::path& folder,
                                                            const std::filesystem::path& current,
                                                            const std::string& device_id, const rt::Clock& clock);

}  // namespace tessarin::engine::local_import
