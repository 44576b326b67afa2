// Where the registry replica's snapshot is kept between runs: one JSON text
// (the replica's `snapshot_text`) under the document name "registry1".
//
// `DocsSnapshotStore`, the engine's, keeps it in the document store
// (docs.sqlite3) as the snapshot of "registry1", each save one transaction.
// `FileSnapshotStore` keeps it as the file "registry1.json" in the profile
// folder, replaced atomically on every save: a reader finds the old or the
// new text whole, and the temporary file that a killed save may leave beside
// it is never read. Engines of before the move kept it there: the document
// store reads that file while it has no snapshot of its own, and removes it
// after its first save. Blocking calls, safe from any thread; the workspace
// host serialises its saves under the replica's lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sync/store/docs_store.hpp"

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
  static constexpr std::string_view file_name = "registry1.json";

  explicit FileSnapshotStore(std::filesystem::path folder) : path_(std::move(folder) / file_name) {}

  const std::filesystem::path& path() const noexcept { return path_; }
  Result<std::optional<std::string>> load() override;
  Result<void> save(std::string_view text) override;

private:
  std::filesystem::path path_;
};

class DocsSnapshotStore final : public SnapshotStore {
public:
  static constexpr std::string_view doc_id = "registry1";

  // `profile_folder` holds the file of earlier engines.
  DocsSnapshotStore(std::shared_ptr<sync::DocsStore> docs, std::filesystem::path profile_folder)
      : docs_(std::move(docs)), legacy_(std::move(profile_folder)) {}

  Result<std::optional<std::string>> load() override;
  Result<void> save(std::string_view text) override;

private:
  std::shared_ptr<sync::DocsStore> docs_;
  FileSnapshotStore legacy_;
};

}  // namespace tessarin::engine::workspace
