/*
 * Opens the store in a local profile's folder and restores its registry replica, so that an import
 * can use both. A step that finds nothing to import ends with an empty optional; a store that
 * cannot be read or a registry that does not load ends with an error.
 */
#include "engine/local_import/profile_store.hpp"

#include <span>
#include <string_view>

namespace tessarin::engine::local_import {

Result<std::optional<LocalProfileStore>> open_profile_store(const std::filesystem::path& folder,
                                                            const std::filesystem::path& current,
                                                            const std::string& device_id, const rt::Clock& clock) {
  const auto file = folder / sync::DocsStore::file_name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // An engine that serves the local profile itself has nothing to bring in:
  // both sides would be the same rows.
  if (std::filesystem::equivalent(file, current, ec) && !ec) return std::nullopt;
  auto docs = sync::DocsStore::open(folder, {.clock = clock});
  if (!docs) return fail(Error::store(docs.error().text()));
  auto bytes = (*docs)->load_snapshot("registry1");
  if (!bytes) return fail(Error::store(bytes.error().text()));
  // The outer result failed above; an empty inner one means the store holds no such document.
  if (!*bytes) return std::nullopt;
  // The view borrows the snapshot's memory, so `bytes` has to outlive the load below.
  std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto registry = registry::load_registry_snapshot(text, device_id, clock);
  if (!registry) return fail(Error::doc(registry.error().message()));
  return std::optional<LocalProfileStore>(LocalProfileStore{std::move(*docs), std::move(*registry)});
}

}  // namespace tessarin::engine::local_import
