// The small state files the engine open reads: harness preferences and
// usage-limit resumes (the worktree settings and project actions are the
// repository domain's, engine/repos/). Each loader
// says what a missing, unreadable or invalid file gives; none rewrites it.
// The harness preferences are also written here: once at open when the file
// still has the older form, and after every change of them.
//
// Blocking calls; pure apart from the file reads and writes and log events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "engine/lifetime/settings.hpp"
#include "harness/registry/harness_prefs.hpp"

namespace tessarin::engine {

// `harness-prefs.json` in the data folder; the harness registry keeps them.
using harness::HarnessPrefs;
using harness::TitleSettings;

// Defaults when the file is missing, unreadable or invalid; nothing logged,
// and the file stays as it is until the next save.
HarnessPrefs load_harness_prefs(const std::filesystem::path& data_dir);

// Converts the older form. When `prefs` carries `enabled`, `disabled`
// becomes every kind of `registered` (the harness registry's kinds, in its
// order) except the mock and the kinds `enabled` names, `enabled` is dropped
// and the file is saved in the current form. Tells whether it converted.
bool migrate_harness_prefs(const std::filesystem::path& data_dir, HarnessPrefs& prefs,
                           const std::vector<HarnessKind>& registered);

// Replaces `harness-prefs.json` atomically (0600) with `disabled` and
// `titles`, pretty-printed. A failure is logged ("harness-prefs save
// failed") and leaves the previous file; the caller's preferences stay as
// they are, so the next save writes them.
void save_harness_prefs(const std::filesystem::path& data_dir, const HarnessPrefs& prefs);

// Reads the file, lets `change` alter one part of it and saves it, as one
// step against every other save of this process: the title settings and
// the disabled kinds are saved apart, from different threads, and neither
// may undo the other.
void update_harness_prefs(const std::filesystem::path& data_dir, const std::function<void(HarnessPrefs&)>& change);

// One chat's pending usage-limit resume, as the open reads it.
struct SessionLimitResume {
  std::string message_id;
  HarnessKind harness = HarnessKind::ClaudeCode;
  json::Value stopped_at;
  json::Value state;
  std::optional<json::Value> resumes;
  std::optional<json::Value> resets_at;
  std::optional<json::Value> resuming_since;
  std::optional<json::Value> looked_up;
  std::optional<json::Value> from_text;
  std::optional<json::Value> attachments;
};
TESSARIN_JSON_RECORD(SessionLimitResume, "SessionLimitResume", (message_id, "messageId", required),
                     (harness, "harness", required), (stopped_at, "stoppedAt", required),
                     (state, "state", required), (resumes, "resumes", optional), (resets_at, "resetsAt", optional),
                     (resuming_since, "resumingSince", optional), (looked_up, "lookedUp", optional),
                     (from_text, "fromText", optional), (attachments, "attachments", optional));

using LimitResumes = std::map<std::string, SessionLimitResume>;
// Empty when missing (silently) or unreadable/invalid (with a warning).
LimitResumes load_limit_resumes(const std::filesystem::path& data_dir);

}  // namespace tessarin::engine
