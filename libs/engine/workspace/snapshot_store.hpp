// Where the registry replica's snapshot is kept between runs: one JSON text
// (the replica's `snapshot_text`) under the document name "registry1", and,
// in a store that keeps one, the change log: records of the changes kept
// since that snapshot, each stored durably in one small write so that a
// change need not wait for a whole snapshot. A save drops every record
// appended before it, in its own transaction.
//
// `DocsSnapshotStore`, the engine's, keeps it in the document store
// (docs.sqlite3) as the snapshot of "registry1", each save one transaction.
// `FileSnapshotStore` keeps it as the file "registry1.json" in the profile
// folder, replaced atomically on every save: a reader finds the old or the
// new text whole, and the temporary file that a killed save may leave beside
// it is never read. Engines of before the move kept it there: the document
// store reads that file while it has no snapshot of its own, and removes it
// after its first save; its change log is the outbox of "registry1", a
// document no sync service takes outbox rows from. `FileSnapshotStore`
// keeps no log. Blocking calls, safe from any thread; the workspace host
// runs its saves and appends one at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::workspace {

// One record of the change log, and where it lies, for a refusal to name.
struct ChangeRecord {
  std::string text;
  std::string place;  // "<file> (table <table>, record <id>)"
};

class SnapshotStore {
public:
  virtual ~SnapshotStore() = default;
  // The stored text; none when nothing was ever saved.
  virtual Result<std::optional<std::string>> load() = 0;
  // Where the text of the last load() lies, for a refusal to name.
  virtual std::string snapshot_place() const { return "the registry snapshot"; }
  virtual Result<void> save(std::string_view text) = 0;

  // Whether this store keeps a change log; without one a kept change costs
  // a whole save.
  virtual bool keeps_changes() const noexcept { return false; }
  // Stores one record durably after those before it.
  virtual Result<void> append_change(std::string_view record);
  // The records appended since the last save, oldest first.
  virtual Result<std::vector<ChangeRecord>> load_changes() { return std::vector<ChangeRecord>{}; }
};

class FileSnapshotStore final : public SnapshotStore {
public:
  static constexpr std::string_view file_name = "registry1.json";

  explicit FileSnapshotStore(std::filesystem::path folder) : path_(std::move(folder) / file_name) {}

  const std::filesystem::path& path() const noexcept { return path_; }
  Result<std::optional<std::string>> load() override;
  std::string snapshot_place() const override { return path_.string(); }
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
  std::string snapshot_place() const override;
  Result<void> save(std::string_view text) override;
  bool keeps_changes() const noexcept override { return true; }
  Result<void> append_change(std::string_view record) override;
  Result<std::vector<ChangeRecord>> load_changes() override;

private:
  std::shared_ptr<sync::DocsStore> docs_;
  FileSnapshotStore legacy_;
  std::atomic<bool> loaded_legacy_{false};  // the last load() read the file of earlier engines
  std::mutex last_mutex_;
  std::string last_record_;  // the newest record stored; a save drops it and those before

};

}  // namespace tessarin::engine::workspace
