// The document store's registry snapshot store, refusing change-log records
// while `full` is set, as a full disk refuses them; `while_refusing` runs
// first, standing for what goes on while a record is being written, and
// `while_storing` so before a record that is stored.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/workspace/snapshot_store.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::test {

struct RefusingChangeLog final : engine::workspace::SnapshotStore {
  engine::workspace::DocsSnapshotStore docs;
  std::atomic<bool> full{false};
  std::function<void()> while_refusing;
  std::function<void()> while_storing;
  std::string refusal = "sqlite: database or disk is full";

  RefusingChangeLog(std::shared_ptr<sync::DocsStore> store, const std::filesystem::path& folder)
      : docs(std::move(store), folder) {}
  Result<std::optional<std::string>> load() override { return docs.load(); }
  std::string snapshot_place() const override { return docs.snapshot_place(); }
  Result<void> save(std::string_view text) override { return docs.save(text); }
  bool keeps_changes() const noexcept override { return true; }
  Result<void> append_change(std::string_view record) override {
    if (full.load()) {
      if (while_refusing) while_refusing();
      return fail(refusal);
    }
    if (while_storing) while_storing();
    return docs.append_change(record);
  }
  Result<std::vector<engine::workspace::ChangeRecord>> load_changes() override { return docs.load_changes(); }
};

}  // namespace tessarin::test
