// Where the registry replica's snapshot is kept between runs: one JSON text
// (the replica's `snapshot_text`) under the document name "registry1".
//
// `FileSnapshotStore` keeps it as the file "registry1.json" in the profile
// folder, replaced atomically on every save: a reader finds the old or the
// new text whole, and the temporary file that a killed save may leave beside
// it is never read. Blocking calls, safe from any thread; the workspace host
// serialises its saves under the replica's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::engine::workspace {

class SnapshotStore {
public:
  virtual ~SnapshotStore() = default;
  // The stored text; none when nothing was ever saved.
  virtual Result<std::optional<std::string>> load() = 0;
  virtual Result<void> save(std::string_view text) = 0;
};

class FileSnapshotStore final : public SnapshotStore {
public:
  static constexpr std::string_view kFileName = "registry1.json";

  explicit FileSnapshotStore(std::filesystem::path folder) : path_(std::move(folder) / kFileName) {}

  const std::filesystem::path& path() const noexcept { return path_; }
  Result<std::optional<std::string>> load() override;
  Result<void> save(std::string_view text) override;

private:
  std::filesystem::path path_;
};

}  // namespace tessarin::engine::workspace
