// The automation definitions (automations.json) and the secrets map
// (automation-secrets.json), each in memory under its own lock and written
// through on every change.
//
// Safe for concurrent use. A save holds the definitions lock across its file
// write, so saves never interleave and memory always matches the file; the
// two locks are never held together. Every call blocks on the file system:
// async callers run it on the blocking pool or accept a short write.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time/clock.hpp"
#include "engine/automations/defs_file.hpp"

namespace tessarin::engine::automations {

// Entry name (a tool, or an integration) to its keys and values.
using SecretEntries = std::map<std::string, std::map<std::string, std::string>>;
// Top-level key (an automation id, or "_integrations") to its entries.
using SecretsMap = std::map<std::string, SecretEntries>;

inline constexpr std::string_view integrations_key = "_integrations";
inline constexpr std::string_view defs_file_name = "automations.json";
inline constexpr std::string_view secrets_file_name = "automation-secrets.json";

// Replaces `path` atomically with an owner-only file (0600), creating its
// folder (0700). "store path has no parent" for a bare name.
Result<void> write_store_file(const std::filesystem::path& path, std::string_view bytes);

class AutomationStore {
public:
  // Reads both files from `data_folder` (created when missing). A missing
  // definitions file starts fresh; an invalid one, or one of another
  // version, is logged, set aside as "automations.json.unreadable-<unix
  // seconds>" and the store starts fresh; any other read failure fails.
  // The secrets file is read silently: missing or bad gives no secrets.
  static Result<std::unique_ptr<AutomationStore>> open(const std::filesystem::path& data_folder);

  AutomationStore(const AutomationStore&) = delete;
  AutomationStore& operator=(const AutomationStore&) = delete;

  const std::filesystem::path& data_folder() const noexcept { return data_folder_; }
  const std::filesystem::path& defs_path() const noexcept { return defs_path_; }
  const std::filesystem::path& secrets_path() const noexcept { return secrets_path_; }

  DefsFile definitions() const;
  std::optional<api::automations::Automation> find(std::string_view id) const;
  // Enabled and not paused, in stored order.
  std::vector<api::automations::Automation> active_automations() const;
  // The stored state, or the default one.
  AutomationState state_of(std::string_view id) const;
  ServiceSettings settings() const;

  // Applies `change` to a copy, writes the copy and only then keeps it. A
  // failed change or write leaves memory and file as they were.
  Result<void> save(const std::function<Result<void>(DefsFile&)>& change);
  Result<void> set_next_run_override(std::string_view id, Timestamp at);

  SecretEntries secrets_of(std::string_view key) const;
  std::optional<std::map<std::string, std::string>> integration_secrets(std::string_view name) const;
  // Replaces the key's entries (removes the key for an empty map); writes
  // the whole map owner-only, unless nothing changed.
  Result<void> set_secrets(std::string_view key, SecretEntries entries);
  // Replaces integration `name`'s entry with `fresh` only while it is still
  // `expected`: false, and nothing written, once another writer changed or
  // removed it meanwhile.
  Result<bool> replace_integration_if(std::string_view name, const std::map<std::string, std::string>& expected,
                                      std::map<std::string, std::string> fresh);

private:
  AutomationStore(std::filesystem::path data_folder, DefsFile defs, SecretsMap secrets);

  const std::filesystem::path data_folder_;
  const std::filesystem::path defs_path_;
  const std::filesystem::path secrets_path_;
  mutable std::mutex defs_mutex_;
  DefsFile defs_;
  mutable std::mutex secrets_mutex_;
  SecretsMap secrets_;
};

// The state entry of `id` inside a copy being changed, added at its
// defaults when missing.
AutomationState& state_entry(DefsFile& defs, std::string_view id);

}  // namespace tessarin::engine::automations
