// The small state files the engine open reads: harness preferences,
// usage-limit resumes, worktree settings and project actions. Each loader
// says what a missing, unreadable or invalid file gives; none rewrites it.
//
// Blocking calls; pure apart from the file reads and log events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "engine/lifetime/settings.hpp"

namespace tessarin::engine {

struct TitleSettings {
  std::optional<HarnessKind> harness;
  std::optional<std::string> model;
};
TESSARIN_JSON_RECORD(TitleSettings, "TitleSettings", (harness, "harness", optional), (model, "model", optional));

// `harness-prefs.json` in the data folder.
struct HarnessPrefs {
  std::vector<HarnessKind> disabled;
  std::optional<std::vector<HarnessKind>> enabled;  // the older form
  TitleSettings titles;
};
TESSARIN_JSON_RECORD(HarnessPrefs, "HarnessPrefs", (disabled, "disabled", defaulted),
                     (enabled, "enabled", optional), (titles, "titles", defaulted));

// Defaults when the file is missing, unreadable or invalid; nothing logged.
HarnessPrefs load_harness_prefs(const std::filesystem::path& data_dir);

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

struct WorktreeSettings {
  bool use_custom_directory = false;
  std::optional<std::string> custom_directory;
};
TESSARIN_JSON_RECORD(WorktreeSettings, "WorktreeSettings", (use_custom_directory, "useCustomDirectory", defaulted),
                     (custom_directory, "customDirectory", optional));
WorktreeSettings load_worktree_settings(const std::filesystem::path& data_dir);

struct ProjectActionsEntry {
  std::vector<json::Value> actions;
};
TESSARIN_JSON_RECORD(ProjectActionsEntry, "ProjectActionsEntry", (actions, "actions", defaulted));

struct ProjectActionsFile {
  std::int64_t version = 0;
  std::map<std::string, ProjectActionsEntry> projects;
};
TESSARIN_JSON_RECORD(ProjectActionsFile, "ProjectActionsFile", (version, "version", required),
                     (projects, "projects", defaulted));

struct ProjectActions {
  std::filesystem::path path;  // where later saves go
  std::map<std::string, ProjectActionsEntry> projects;
};
// Empty when missing (silently) or invalid / another version (with a
// warning); an I/O error when the file exists and cannot be read.
Result<ProjectActions> load_project_actions(const std::filesystem::path& profile_dir);

}  // namespace tessarin::engine
