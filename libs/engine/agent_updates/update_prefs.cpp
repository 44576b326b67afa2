/*
 * Converts the preferences between maps keyed by kind, which the rest of the engine uses, and a
 * JSON record keyed by name. Reading accepts the whole file or nothing, and writing builds the
 * full text before the file is replaced, so a partly filled set passes in neither direction.
 */
#include "engine/agent_updates/update_prefs.hpp"

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"

namespace tessarin::engine::agent_updates {

constexpr std::string_view log_target = "tessarin_engine::harness_updates";

namespace {

// The file as written: kinds by their wire names.
struct UpdatePrefsFile {
  std::map<std::string, api::HarnessUpdatePolicy> policies;
  std::map<std::string, std::string> dismissed_versions;
};
TESSARIN_JSON_RECORD(UpdatePrefsFile, "HarnessUpdatePrefs", (policies, "policies", defaulted),
                     (dismissed_versions, "dismissedVersions", defaulted));

// Goes through the JSON reader for the kind, while saving takes its names from `harness_id`. The
// two must agree for every kind: a name that is written but cannot be read back would void the
// whole file on the next read.
std::optional<proto::HarnessKind> kind_named(const std::string& name) {
  auto kind = json::read<proto::HarnessKind>(json::Value(name));
  if (!kind) return std::nullopt;
  return *kind;
}

}  // namespace

HarnessUpdatePrefs read_update_prefs(const std::filesystem::path& data_dir) {
  auto text = fs::read_file(data_dir / update_prefs_file);
  if (!text) return {};
  auto file = json::read<UpdatePrefsFile>(std::string_view(*text));
  if (!file) return {};
  HarnessUpdatePrefs prefs;
  for (const auto& [name, policy] : file->policies) {
    auto kind = kind_named(name);
    // Entries gathered so far are dropped too: three good policies and one unknown name give empty
    // preferences, not three.
    if (!kind) return {};
    prefs.policies[*kind] = policy;
  }
  for (const auto& [name, version] : file->dismissed_versions) {
    auto kind = kind_named(name);
    if (!kind) return {};
    prefs.dismissed_versions[*kind] = version;
  }
  return prefs;
}

std::string update_prefs_text(const HarnessUpdatePrefs& prefs) {
  UpdatePrefsFile file;
  for (const auto& [kind, policy] : prefs.policies) file.policies[std::string(proto::harness_id(kind))] = policy;
  for (const auto& [kind, version] : prefs.dismissed_versions)
    file.dismissed_versions[std::string(proto::harness_id(kind))] = version;
  return json::write(file, json::Format::Pretty);
}

void write_update_prefs(const std::filesystem::path& data_dir, const HarnessUpdatePrefs& prefs) {
  const auto path = data_dir / update_prefs_file;
  auto saved = fs::write_file_atomic(path, update_prefs_text(prefs));
  if (!saved) LOG_WARN(log_target, "harness update preferences save failed", {"error", saved.error().chain_text()});
}

}  // namespace tessarin::engine::agent_updates
