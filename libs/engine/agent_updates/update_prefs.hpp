// `harness-update-prefs.json`: the update policy and the dismissed version
// of each agent kind, read once when the update service opens and written
// whole after each change.
//
// Blocking calls that keep no state; the update service serialises its saves
// under its preferences lock.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "api/harness/harness_updates.hpp"
#include "base/error.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_updates {

inline constexpr std::string_view update_prefs_file = "harness-update-prefs.json";

struct HarnessUpdatePrefs {
  std::map<proto::HarnessKind, api::HarnessUpdatePolicy> policies;  // none: "notify"
  std::map<proto::HarnessKind, std::string> dismissed_versions;
  friend bool operator==(const HarnessUpdatePrefs&, const HarnessUpdatePrefs&) = default;
};

// The file's preferences; a missing, unreadable or invalid file (an unknown
// kind or policy anywhere included) gives empty ones, silently.
HarnessUpdatePrefs read_update_prefs(const std::filesystem::path& data_dir);

// The written form: two-space indentation, `policies` then
// `dismissedVersions`.
std::string update_prefs_text(const HarnessUpdatePrefs& prefs);

// Replaces the file through "harness-update-prefs.json.tmp"; failures are
// logged ("harness update preferences save failed") and swallowed.
void write_update_prefs(const std::filesystem::path& data_dir, const HarnessUpdatePrefs& prefs);

}  // namespace tessarin::engine::agent_updates
