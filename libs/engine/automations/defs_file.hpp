// automations.json: the automations, their per-automation state, the changes
// agents proposed and the service settings, as one record. Every key may be
// missing on reading; unknown keys are ignored; a key given twice makes the
// file invalid. Written as two-space pretty JSON and one newline.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/automations/automation.hpp"
#include "api/automations/automation_list.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::engine::automations {

// The only version this engine reads and writes.
inline constexpr std::uint32_t defs_version = 1;

// The prompt file as the user last saved or approved it: its path and the
// SHA-256 of its bytes then (64 lowercase hexadecimal digits). Kept here, in
// the data folder, because the file itself lies in the project, where the
// project's agents write.
struct SavedPromptFile {
  std::string path;
  std::string sha256;
  friend bool operator==(const SavedPromptFile&, const SavedPromptFile&) = default;
};
TESSARIN_JSON_RECORD(SavedPromptFile, "SavedPromptFile", (path, "path", required), (sha256, "sha256", required));

struct AutomationState {
  std::optional<proto::UtcTime> last_check;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> paused_error;
  std::optional<proto::UtcTime> next_run_override;
  std::map<std::string, std::string> seen_shas;
  // None for an automation without a prompt file, and for one an earlier
  // engine saved, which kept no digest.
  std::optional<SavedPromptFile> saved_prompt;
  friend bool operator==(const AutomationState&, const AutomationState&) = default;
};
TESSARIN_JSON_RECORD(AutomationState, "AutomationState", (last_check, "lastCheck", default_absent),
                     (consecutive_failures, "consecutiveFailures", defaulted),
                     (paused_error, "pausedError", default_absent),
                     (next_run_override, "nextRunOverride", default_absent),
                     (seen_shas, "seenShas", defaulted, skip_default),
                     (saved_prompt, "savedPromptFile", default_absent));

using api::automations::PendingChange;

struct ServiceSettings {
  std::uint32_t max_concurrent_runs = 2;
  friend bool operator==(const ServiceSettings&, const ServiceSettings&) = default;
};
TESSARIN_JSON_RECORD(ServiceSettings, "Settings", (max_concurrent_runs, "maxConcurrentRuns", defaulted));

struct DefsFile {
  std::uint32_t version = 0;  // a file without one is version 0
  std::vector<api::automations::Automation> automations;
  std::map<std::string, AutomationState> state;  // written in ascending byte order of the ids
  std::vector<PendingChange> pending;
  ServiceSettings settings;
  friend bool operator==(const DefsFile&, const DefsFile&) = default;

  // Version 1, nothing in it, two runs at once.
  static DefsFile fresh() { return DefsFile{.version = defs_version}; }
};
TESSARIN_JSON_RECORD(DefsFile, "DefsFile", (version, "version", defaulted),
                     (automations, "automations", defaulted), (state, "state", defaulted),
                     (pending, "pending", defaulted), (settings, "settings", defaulted));

std::string defs_to_pretty_json(const DefsFile& defs);
// The parser's message on failure (JSON errors, types, a repeated key).
Result<DefsFile> parse_defs_file(std::string_view bytes);

}  // namespace tessarin::engine::automations
