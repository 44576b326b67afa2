// The automations view as the window shows it (ListAutomations,
// WatchAutomations, ConfigureAutomations), the proposed changes waiting for
// approval, and the params of the automation methods.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/automations/automation.hpp"
#include "api/automations/automation_run.hpp"
#include "base/json/record.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::api::automations {

struct PendingChange {
  std::string id;
  std::optional<std::string> automation_id;
  Automation proposed;
  std::optional<std::string> requested_by_chat;
  std::optional<std::string> note;
  proto::UtcTime created_at;
  friend bool operator==(const PendingChange&, const PendingChange&) = default;
};
TESSARIN_JSON_RECORD(PendingChange, "PendingChange", (id, "id", required),
                     (automation_id, "automationId", default_absent), (proposed, "proposed", required),
                     (requested_by_chat, "requestedByChat", default_absent), (note, "note", default_absent),
                     (created_at, "createdAt", required));

// One local calendar day of an automation's runs.
struct ActivityBucket {
  std::uint32_t runs = 0;
  std::uint32_t findings = 0;
  std::uint32_t failures = 0;
  std::uint32_t skipped = 0;
  friend bool operator==(const ActivityBucket&, const ActivityBucket&) = default;
};
TESSARIN_JSON_RECORD(ActivityBucket, "ActivityBucket", (runs, "runs", required), (findings, "findings", required),
                     (failures, "failures", required), (skipped, "skipped", required));

struct AutomationListEntry {
  Automation automation;  // tools carry `ready`, never a secret value
  std::optional<proto::UtcTime> next_run_at;
  std::optional<AutomationRun> last_run;
  std::vector<ActivityBucket> activity;  // 30 days, oldest first, today last
  std::optional<std::string> error;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  std::optional<std::string> project_name;  // written as null when absent
  friend bool operator==(const AutomationListEntry&, const AutomationListEntry&) = default;
};
TESSARIN_JSON_RECORD(AutomationListEntry, "AutomationListEntry", (automation, "automation", required),
                     (next_run_at, "nextRunAt", default_absent), (last_run, "lastRun", default_absent),
                     (activity, "activity", required), (error, "error", default_absent),
                     (consecutive_failures, "consecutiveFailures", required), (running, "running", required),
                     (queued, "queued", required), (project_name, "projectName", optional, write_null));

struct AutomationList {
  std::vector<AutomationListEntry> automations;
  std::vector<PendingChange> pending;
  std::vector<AutomationRun> inbox;
  std::map<std::string, std::string> chats;  // chat id -> automation id
  std::uint32_t max_concurrent_runs = 2;
  std::map<std::string, std::string> integrations;  // name -> account label
  std::vector<std::string> sign_in;
  friend bool operator==(const AutomationList&, const AutomationList&) = default;
};
TESSARIN_JSON_RECORD(AutomationList, "AutomationList", (automations, "automations", required),
                     (pending, "pending", required), (inbox, "inbox", required), (chats, "chats", required),
                     (max_concurrent_runs, "maxConcurrentRuns", required),
                     (integrations, "integrations", defaulted, skip_default),
                     (sign_in, "signIn", defaulted, skip_default));

// ---- Params ----

struct SaveParams {
  Automation automation;
  bool confirm_full_access = false;
};
TESSARIN_JSON_RECORD(SaveParams, "SaveParams", (automation, "automation", required),
                     (confirm_full_access, "confirmFullAccess", defaulted));

struct IdParams {
  std::string id;
};
TESSARIN_JSON_RECORD(IdParams, "IdParams", (id, "id", required));

struct EnabledParams {
  std::string id;
  bool enabled = false;
};
TESSARIN_JSON_RECORD(EnabledParams, "EnabledParams", (id, "id", required), (enabled, "enabled", required));

struct ConfigureParams {
  std::optional<std::uint32_t> max_concurrent_runs;
};
TESSARIN_JSON_RECORD(ConfigureParams, "ConfigureParams", (max_concurrent_runs, "maxConcurrentRuns", default_absent));

struct ProjectParams {
  std::string project_id;
};
TESSARIN_JSON_RECORD(ProjectParams, "ProjectParams", (project_id, "projectId", required));

struct RunsParams {
  std::optional<std::string> id;
  std::optional<RunStatus> status;
  std::optional<std::uint64_t> limit;  // absent: 100; 0 counts as 1, above 500 as 500
};
TESSARIN_JSON_RECORD(RunsParams, "RunsParams", (id, "id", default_absent), (status, "status", default_absent),
                     (limit, "limit", default_absent));

struct RunsReply {
  std::vector<AutomationRun> runs;
};
TESSARIN_JSON_RECORD(RunsReply, "RunsReply", (runs, "runs", required));

}  // namespace tessarin::api::automations
