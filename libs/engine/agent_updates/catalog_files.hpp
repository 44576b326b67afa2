// The model catalog cache files: the last good catalog of one agent kind and
// credential fingerprint, at `model-catalogs/<kind id>/<fingerprint>.json` in
// the data folder, so that `ListModels` can answer while the agent program
// is slow or offline.
//
// Blocking calls that keep no state; safe from any thread. Each write goes
// through a temporary file of its own ("<fingerprint>.<uuid>.partial") put in
// place with one rename, so concurrent writers never tear a file: the last
// rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/json/record.hpp"
#include "harness/adapter/model.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_updates {

inline constexpr std::uint32_t saved_schema_version = 1;

// The whole file, written compact in this key order.
struct SavedCatalog {
  std::uint32_t schema_version = saved_schema_version;
  std::int64_t fetched_at = 0;  // whole seconds since the Unix epoch
  std::optional<std::string> binary_version;
  std::vector<harness::Model> catalog;
  friend bool operator==(const SavedCatalog&, const SavedCatalog&) = default;
};
TESSARIN_JSON_RECORD(SavedCatalog, "Saved",
  (schema_version, "schema_version", required), (fetched_at, "fetched_at", required),
  (binary_version, "binary_version", default_absent, write_null), (catalog, "catalog", required));

std::filesystem::path catalog_path(const std::filesystem::path& data_dir, proto::HarnessKind kind,
                                   std::string_view fingerprint);

// The models of a usable file: readable, of this schema, written for the same
// program version (both absent also matches) and not empty. Anything else
// reads as nothing, silently; the file stays.
std::optional<std::vector<harness::Model>> read_saved(const std::filesystem::path& path,
                                                      const std::optional<std::string>& binary_version);

// Replaces the file (0600, folders created); a failure leaves the older file
// as it was and no temporary file behind.
Result<void> write_saved(const std::filesystem::path& path, const std::optional<std::string>& binary_version,
                         const std::vector<harness::Model>& models, const rt::Clock& clock);

// Deletes the file; a missing file is success.
Result<void> retire(const std::filesystem::path& path);

}  // namespace tessarin::engine::agent_updates
