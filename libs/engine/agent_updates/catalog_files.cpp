/*
 * Turns an agent kind and a credential fingerprint into one JSON file path, and reads, replaces or
 * deletes the file there. The program version passed to write_saved is the one read_saved later
 * compares, so a list stored under another version reads as absent until a new write replaces it.
 */
#include "engine/agent_updates/catalog_files.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::engine::agent_updates {

std::filesystem::path catalog_path(const std::filesystem::path& data_dir, proto::HarnessKind kind,
                                   std::string_view fingerprint) {
  return data_dir / "model-catalogs" / std::string(proto::harness_id(kind)) / (std::string(fingerprint) + ".json");
}

std::optional<std::vector<harness::Model>> read_saved(const std::filesystem::path& path,
                                                      const std::optional<std::string>& binary_version) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  auto saved = json::read<SavedCatalog>(std::string_view(*text));
  if (!saved || saved->schema_version != saved_schema_version) return std::nullopt;
  // Two empty versions compare equal, but an empty one never equals a known one: a list stored
  // without a version stops counting once the version can be read.
  if (saved->binary_version != binary_version) return std::nullopt;
  if (saved->catalog.empty()) return std::nullopt;
  return std::move(saved->catalog);
}

Result<void> write_saved(const std::filesystem::path& path, const std::optional<std::string>& binary_version,
                         const std::vector<harness::Model>& models, const rt::Clock& clock) {
  const auto seconds = clock.wall_ms() / 1000;
  // A clock set before 1970 is stored as 0: -5000 ms gives -5 seconds, which becomes 0.
  SavedCatalog saved{.fetched_at = seconds < 0 ? 0 : seconds, .binary_version = binary_version, .catalog = models};
  // `<fingerprint>.<uuid>.partial`: each writer has its own temporary file.
  const fs::TempName temp{path.stem().string() + "." + harness::new_uuid_string() + ".partial"};
  return fs::write_file_atomic(path, json::write(saved), temp);
}

Result<void> retire(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A file that is already gone leaves the wanted state, so retiring twice succeeds both times.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(Error::io(ec));
  return {};
}

}  // namespace tessarin::engine::agent_updates
