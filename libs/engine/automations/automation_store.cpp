/*
 * Mirrors two JSON files in memory: one holds the definitions with their per-automation state and
 * settings, the other the secrets. Opening loads both, and later queries are answered from memory
 * with copies, so the caller holds no reference into data guarded by a mutex. Changes share one
 * path: take the lock, edit a copy, write it out through write_store_file, then move the copy into
 * the member. Queries take the same mutex as writers, so they can wait for a file write to finish.
 */
#include "engine/automations/automation_store.hpp"

#include <system_error>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_file.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"

namespace tessarin::engine::automations {
namespace {

constexpr std::string_view log_target = "tessarin_engine::automations";

// Moved aside under a name of its own, so the next save starts a new file
// without overwriting what the user may want back.
void set_aside_unreadable_store(const std::filesystem::path& path) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now_timestamp().time_since_epoch()).count();
  auto aside = fs::set_aside(path, ".unreadable-" + std::to_string(seconds));
  // A failed move is only logged, so opening still goes on with fresh definitions.
  if (!aside)
    LOG_WARN(log_target, "couldn't set the unreadable automations store aside", {"error", aside.error().message()});
}

Result<DefsFile> load_definitions(const std::filesystem::path& path) {
  auto bytes = fs::read_file_if_exists(path);
  if (!bytes) return fail(std::move(bytes.error()));
  // Two layers: the Result carries a read failure, while an empty optional inside it means there
  // is no file yet.
  if (!*bytes) return DefsFile::fresh();
  auto defs = parse_defs_file(**bytes);
  if (!defs) {
    LOG_WARN(log_target, "invalid automations store; starting empty", {"error", defs.error().message()});
    set_aside_unreadable_store(path);
    return DefsFile::fresh();
  }
  // The match is exact, so a file of a newer version is set aside just like an older one.
  if (defs->version != defs_version) {
    LOG_WARN(log_target, "unsupported automations store version; starting empty", {"version", defs->version});
    set_aside_unreadable_store(path);
    return DefsFile::fresh();
  }
  return std::move(*defs);
}

SecretsMap load_secrets(const std::filesystem::path& path) {
  auto bytes = fs::read_file_if_exists(path);
  if (!bytes || !*bytes) return {};
  auto secrets = json::read<SecretsMap>(std::string_view(**bytes));
  return secrets ? std::move(*secrets) : SecretsMap{};
}

}  // namespace

Result<void> write_store_file(const std::filesystem::path& path, std::string_view bytes) {
  // For "automations.json" parent_path() is empty, leaving no folder to create; for
  // "data/automations.json" it is "data".
  if (!path.has_parent_path()) return fail(Error(ErrorKind::Io, "store path has no parent"));
  if (auto made = fs::create_private_folders(path.parent_path()); !made) return fail(Error::io(made.error().code()));
  return fs::write_private_file(path, bytes);
}

// The reference points into `defs` itself, so inside a save it must not be kept beyond the change
// callback.
AutomationState& state_entry(DefsFile& defs, std::string_view id) { return defs.state[std::string(id)]; }

// Members initialize in declaration order: data_folder_ must stay declared before both paths,
// which are built from the member because the parameter has already been moved from.
AutomationStore::AutomationStore(std::filesystem::path data_folder, DefsFile defs, SecretsMap secrets)
    : data_folder_(std::move(data_folder)),
      defs_path_(data_folder_ / defs_file_name),
      secrets_path_(data_folder_ / secrets_file_name),
      defs_(std::move(defs)),
      secrets_(std::move(secrets)) {}

Result<std::unique_ptr<AutomationStore>> AutomationStore::open(const std::filesystem::path& data_folder) {
  if (auto made = fs::create_private_folders(data_folder); !made) return fail(Error::io(made.error().code()));
  auto defs = load_definitions(data_folder / defs_file_name);
  if (!defs) return fail(std::move(defs.error()));
  SecretsMap secrets = load_secrets(data_folder / secrets_file_name);
  // The constructor is private, so std::make_unique couldn't reach it.
  return std::unique_ptr<AutomationStore>(new AutomationStore(data_folder, std::move(*defs), std::move(secrets)));
}

DefsFile AutomationStore::definitions() const {
  std::lock_guard lock(defs_mutex_);
  return defs_;
}

std::optional<api::automations::Automation> AutomationStore::find(std::string_view id) const {
  std::lock_guard lock(defs_mutex_);
  for (const auto& automation : defs_.automations)
    if (automation.id == id) return automation;
  return std::nullopt;
}

std::vector<api::automations::Automation> AutomationStore::active_automations() const {
  std::lock_guard lock(defs_mutex_);
  std::vector<api::automations::Automation> out;
  for (const auto& automation : defs_.automations) {
    if (!automation.enabled) continue;
    const auto state = defs_.state.find(automation.id);
    // An automation without a state entry counts as not paused.
    if (state != defs_.state.end() && state->second.paused_error) continue;
    out.push_back(automation);
  }
  return out;
}

// Looks up with find, so unlike state_entry it adds no entry for an unknown id.
AutomationState AutomationStore::state_of(std::string_view id) const {
  std::lock_guard lock(defs_mutex_);
  const auto it = defs_.state.find(std::string(id));
  return it == defs_.state.end() ? AutomationState{} : it->second;
}

ServiceSettings AutomationStore::settings() const {
  std::lock_guard lock(defs_mutex_);
  return defs_.settings;
}

// `change` runs with defs_mutex_ held, and that mutex isn't recursive: the callback must work only
// on the DefsFile it is given and never call back into definitions(), find() or save(). Unlike
// set_secrets, this writes even when the callback altered nothing.
Result<void> AutomationStore::save(const std::function<Result<void>(DefsFile&)>& change) {
  std::lock_guard lock(defs_mutex_);
  DefsFile copy = defs_;
  if (auto changed = change(copy); !changed) return changed;
  // Stamped after the callback, so the written version is defs_version whatever the callback did.
  copy.version = defs_version;
  if (auto written = write_store_file(defs_path_, defs_to_pretty_json(copy)); !written) return written;
  defs_ = std::move(copy);
  return {};
}

Result<void> AutomationStore::set_next_run_override(std::string_view id, Timestamp at) {
  return save([&](DefsFile& defs) -> Result<void> {
    state_entry(defs, id).next_run_override = proto::UtcTime{at};
    return {};
  });
}

SecretEntries AutomationStore::secrets_of(std::string_view key) const {
  std::lock_guard lock(secrets_mutex_);
  const auto it = secrets_.find(std::string(key));
  return it == secrets_.end() ? SecretEntries{} : it->second;
}

// None when either the integrations key or the named entry is missing; an entry that exists
// without values gives an empty map instead.
std::optional<std::map<std::string, std::string>> AutomationStore::integration_secrets(std::string_view name) const {
  std::lock_guard lock(secrets_mutex_);
  const auto integrations = secrets_.find(std::string(integrations_key));
  if (integrations == secrets_.end()) return std::nullopt;
  const auto entry = integrations->second.find(std::string(name));
  if (entry == integrations->second.end()) return std::nullopt;
  return entry->second;
}

Result<void> AutomationStore::set_secrets(std::string_view key, SecretEntries entries) {
  std::lock_guard lock(secrets_mutex_);
  SecretsMap copy = secrets_;
  if (entries.empty()) copy.erase(std::string(key));
  else copy[std::string(key)] = std::move(entries);
  // Removing a key that was never there, for example, leaves the copy equal and skips the write.
  if (copy == secrets_) return {};
  if (auto written = write_store_file(secrets_path_, json::write(copy, json::Format::Pretty)); !written)
    return written;
  secrets_ = std::move(copy);
  return {};
}

// Comparing and writing happen under one lock. If two callers both read value A and the first
// stores B, the second still expects A, finds B and gets false, so B survives.
Result<bool> AutomationStore::replace_integration_if(std::string_view name,
                                                    const std::map<std::string, std::string>& expected,
                                                    std::map<std::string, std::string> fresh) {
  std::lock_guard lock(secrets_mutex_);
  const auto integrations = secrets_.find(std::string(integrations_key));
  if (integrations == secrets_.end()) return false;
  const auto entry = integrations->second.find(std::string(name));
  if (entry == integrations->second.end() || entry->second != expected) return false;
  SecretsMap copy = secrets_;
  // Both lookups above succeeded, so these subscripts reach existing entries and add none.
  copy[std::string(integrations_key)][std::string(name)] = std::move(fresh);
  // `fresh` equal to the current entry counts as success without a write.
  if (copy == secrets_) return true;
  if (auto written = write_store_file(secrets_path_, json::write(copy, json::Format::Pretty)); !written)
    return std::unexpected(std::move(written.error()));
  secrets_ = std::move(copy);
  return true;
}

}  // namespace tessarin::engine::automations
