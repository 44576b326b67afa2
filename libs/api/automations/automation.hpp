// The automation definition record: a prompt with its agent settings, the
// triggers that start it, its run limits and delivery. The same JSON form is
// stored in automations.json and carried in RPC payloads; it is declared
// here once so the engine and the MCP bridge read it alike.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::api::automations {

enum class SchedulePreset : std::uint8_t { Once, Hourly, Daily, Weekdays, Weekly, Monthly, Cron };
TESSARIN_JSON_ENUM(SchedulePreset, (Once, "once"), (Hourly, "hourly"), (Daily, "daily"), (Weekdays, "weekdays"),
                   (Weekly, "weekly"), (Monthly, "monthly"), (Cron, "cron"));

enum class DayName : std::uint8_t { Mon, Tue, Wed, Thu, Fri, Sat, Sun };
TESSARIN_JSON_ENUM(DayName, (Mon, "mon"), (Tue, "tue"), (Wed, "wed"), (Thu, "thu"), (Fri, "fri"), (Sat, "sat"),
                   (Sun, "sun"));

struct ScheduleTrigger {
  SchedulePreset preset = SchedulePreset::Daily;
  std::optional<std::string> time;  // "HH:MM"; absent means 09:00
  std::optional<std::uint8_t> minute;
  std::vector<DayName> days;
  std::optional<std::uint8_t> day_of_month;
  std::optional<proto::UtcTime> at;
  std::optional<std::string> cron;
  std::string tz = "UTC";
  friend bool operator==(const ScheduleTrigger&, const ScheduleTrigger&) = default;
};
TESSARIN_JSON_RECORD(ScheduleTrigger, "ScheduleTrigger", (preset, "preset", required), (time, "time", optional),
                     (minute, "minute", optional), (days, "days", defaulted, skip_default),
                     (day_of_month, "dayOfMonth", optional), (at, "at", optional), (cron, "cron", optional),
                     (tz, "tz", defaulted));

enum class GitEvent : std::uint8_t { BranchUpdated, TagCreated };
TESSARIN_JSON_ENUM(GitEvent, (BranchUpdated, "branch_updated"), (TagCreated, "tag_created"));

struct GitTrigger {
  std::vector<GitEvent> events;
  std::vector<std::string> branches;
  std::vector<std::string> tags;
  std::optional<std::uint32_t> fetch_interval_minutes;
  friend bool operator==(const GitTrigger&, const GitTrigger&) = default;
};
TESSARIN_JSON_RECORD(GitTrigger, "GitTrigger", (events, "events", required),
                     (branches, "branches", defaulted, skip_default), (tags, "tags", defaulted, skip_default),
                     (fetch_interval_minutes, "fetchIntervalMinutes", optional));

enum class PrEvent : std::uint8_t {
  Opened, Pushed, Merged, LabelAdded, ReviewRequested, ReviewSubmitted, ReviewComment, CiFailed, CiPassed,
  CommentCommand
};
TESSARIN_JSON_ENUM(PrEvent, (Opened, "opened"), (Pushed, "pushed"), (Merged, "merged"), (LabelAdded, "label_added"),
                   (ReviewRequested, "review_requested"), (ReviewSubmitted, "review_submitted"),
                   (ReviewComment, "review_comment"), (CiFailed, "ci_failed"), (CiPassed, "ci_passed"),
                   (CommentCommand, "comment_command"));

enum class FilterField : std::uint8_t { Author, Title, Body, Base, Head, Labels, Draft, Merged, AuthorAssociation };
TESSARIN_JSON_ENUM(FilterField, (Author, "author"), (Title, "title"), (Body, "body"), (Base, "base"), (Head, "head"),
                   (Labels, "labels"), (Draft, "draft"), (Merged, "merged"),
                   (AuthorAssociation, "authorAssociation"));

// The field's name in validation messages ("Draft", "AuthorAssociation").
std::string_view filter_field_display(FilterField field);

enum class FilterOp : std::uint8_t { Equals, Contains, StartsWith, OneOf, NotOneOf, Matches };
TESSARIN_JSON_ENUM(FilterOp, (Equals, "equals"), (Contains, "contains"), (StartsWith, "starts_with"),
                   (OneOf, "one_of"), (NotOneOf, "not_one_of"), (Matches, "matches"));

// A boolean, a text or a list of texts, written as such with no tag.
struct FilterValue : std::variant<bool, std::string, std::vector<std::string>> {
  using variant::variant;
};
TESSARIN_JSON_UNTAGGED(FilterValue, "FilterValue");

// The value as texts: a boolean gives "true" or "false".
std::vector<std::string> filter_value_texts(const FilterValue& value);

struct Filter {
  FilterField field = FilterField::Author;
  FilterOp op = FilterOp::Equals;
  FilterValue value;
  friend bool operator==(const Filter&, const Filter&) = default;
};
TESSARIN_JSON_RECORD(Filter, "Filter", (field, "field", required), (op, "op", required), (value, "value", required));

// Pull requests by the repository's owners, members and collaborators.
std::vector<Filter> default_pr_trigger_filters();

struct PrTrigger {
  std::vector<PrEvent> events;
  std::vector<Filter> filters = default_pr_trigger_filters();  // an explicit [] stays empty
  std::optional<std::uint32_t> interval_minutes;
  std::optional<std::uint32_t> coalesce_seconds;
  std::optional<std::string> command_prefix;
  friend bool operator==(const PrTrigger&, const PrTrigger&) = default;
};
TESSARIN_JSON_RECORD(PrTrigger, "PrTrigger", (events, "events", required), (filters, "filters", defaulted),
                     (interval_minutes, "intervalMinutes", optional), (coalesce_seconds, "coalesceSeconds", optional),
                     (command_prefix, "commandPrefix", optional));

struct LinearTrigger {
  std::optional<std::string> team;
  std::optional<std::string> project;
  std::vector<std::string> labels;
  friend bool operator==(const LinearTrigger&, const LinearTrigger&) = default;
};
TESSARIN_JSON_RECORD(LinearTrigger, "LinearTrigger", (team, "team", optional), (project, "project", optional),
                     (labels, "labels", defaulted, skip_default));

struct ManualTrigger {
  friend bool operator==(const ManualTrigger&, const ManualTrigger&) = default;
};
TESSARIN_JSON_RECORD(ManualTrigger, "ManualTrigger");

struct Trigger : std::variant<ScheduleTrigger, GitTrigger, PrTrigger, LinearTrigger, ManualTrigger> {
  using variant::variant;
};
TESSARIN_JSON_UNION(Trigger, "Trigger", "kind", (ScheduleTrigger, "schedule"), (GitTrigger, "git"),
                    (PrTrigger, "pr"), (LinearTrigger, "linear"), (ManualTrigger, "manual"));

struct NoNewCommits {
  std::optional<std::string> branch;
  friend bool operator==(const NoNewCommits&, const NoNewCommits&) = default;
};
TESSARIN_JSON_RECORD(NoNewCommits, "NoNewCommits", (branch, "branch", optional));

struct NoOpenPrsMatching {
  std::vector<Filter> filters;
  friend bool operator==(const NoOpenPrsMatching&, const NoOpenPrsMatching&) = default;
};
TESSARIN_JSON_RECORD(NoOpenPrsMatching, "NoOpenPrsMatching", (filters, "filters", defaulted));

struct Script {
  std::string command;
  std::uint32_t timeout_secs = 60;
  std::uint32_t max_items = 10;
  friend bool operator==(const Script&, const Script&) = default;
};
TESSARIN_JSON_RECORD(Script, "Script", (command, "command", required),
                     (timeout_secs, "timeoutSecs", defaulted), (max_items, "maxItems", defaulted));

struct Preflight : std::variant<NoNewCommits, NoOpenPrsMatching, Script> {
  using variant::variant;
};
TESSARIN_JSON_UNION(Preflight, "Preflight", "kind", (NoNewCommits, "no_new_commits"),
                    (NoOpenPrsMatching, "no_open_prs_matching"), (Script, "script"));

enum class ActionKind : std::uint8_t { NewChat, MessageChat };
TESSARIN_JSON_ENUM(ActionKind, (NewChat, "new_chat"), (MessageChat, "message_chat"));

enum class ReasoningLevel : std::uint8_t { Minimal, Low, Medium, High, Xhigh, Max, Ultra, Ultracode, Ultrathink };
TESSARIN_JSON_ENUM(ReasoningLevel, (Minimal, "minimal"), (Low, "low"), (Medium, "medium"), (High, "high"),
                   (Xhigh, "xhigh"), (Max, "max"), (Ultra, "ultra"), (Ultracode, "ultracode"),
                   (Ultrathink, "ultrathink"));

enum class CheckoutMode : std::uint8_t { Worktree, Local };
TESSARIN_JSON_ENUM(CheckoutMode, (Worktree, "worktree"), (Local, "local"));

enum class Sandbox : std::uint8_t { ReadOnly, WorkspaceWrite, DangerFullAccess };
TESSARIN_JSON_ENUM(Sandbox, (ReadOnly, "read-only"), (WorkspaceWrite, "workspace-write"),
                   (DangerFullAccess, "danger-full-access"));

struct Action {
  ActionKind kind = ActionKind::NewChat;
  std::optional<std::string> chat;
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::optional<std::string> model;
  std::optional<ReasoningLevel> reasoning;
  std::string prompt;
  std::optional<std::string> skill;
  CheckoutMode checkout = CheckoutMode::Worktree;
  std::optional<Sandbox> sandbox;
  std::optional<bool> auto_approve;
  friend bool operator==(const Action&, const Action&) = default;
};
TESSARIN_JSON_RECORD(Action, "Action", (kind, "kind", defaulted), (chat, "chat", optional),
                     (harness, "harness", required), (model, "model", optional),
                     (reasoning, "reasoning", optional), (prompt, "prompt", defaulted), (skill, "skill", optional),
                     (checkout, "checkout", defaulted), (sandbox, "sandbox", optional),
                     (auto_approve, "autoApprove", optional));

enum class CatchUp : std::uint8_t { Latest, None };
TESSARIN_JSON_ENUM(CatchUp, (Latest, "latest"), (None, "none"));

struct QuietHours {
  std::string start;
  std::string end;
  friend bool operator==(const QuietHours&, const QuietHours&) = default;
};
TESSARIN_JSON_RECORD(QuietHours, "QuietHours", (start, "start", required), (end, "end", required));

struct Policy {
  std::uint32_t max_concurrent = 1;
  std::uint32_t queue_depth = 5;
  std::uint32_t max_runs_per_hour = 20;
  std::uint32_t timeout_minutes = 60;
  CatchUp catch_up = CatchUp::Latest;
  std::optional<QuietHours> quiet_hours;
  friend bool operator==(const Policy&, const Policy&) = default;
};
TESSARIN_JSON_RECORD(Policy, "Policy", (max_concurrent, "maxConcurrent", defaulted),
                     (queue_depth, "queueDepth", defaulted), (max_runs_per_hour, "maxRunsPerHour", defaulted),
                     (timeout_minutes, "timeoutMinutes", defaulted), (catch_up, "catchUp", defaulted),
                     (quiet_hours, "quietHours", default_absent));

enum class Notify : std::uint8_t { Findings, Always, Failure, Success, Never };
TESSARIN_JSON_ENUM(Notify, (Findings, "findings"), (Always, "always"), (Failure, "failure"), (Success, "success"),
                   (Never, "never"));

struct Delivery {
  Notify notify = Notify::Findings;
  bool auto_archive_no_action = true;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};
TESSARIN_JSON_RECORD(Delivery, "Delivery", (notify, "notify", defaulted),
                     (auto_archive_no_action, "autoArchiveNoAction", defaulted));

struct AutomationTool {
  std::string kind;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // written in ascending key order
  bool ready = false;
  friend bool operator==(const AutomationTool&, const AutomationTool&) = default;
};
TESSARIN_JSON_RECORD(AutomationTool, "AutomationTool", (kind, "kind", required), (name, "name", required),
                     (command, "command", required), (args, "args", defaulted, skip_default),
                     (env, "env", defaulted, skip_default), (ready, "ready", defaulted));

struct Automation {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string project_id;
  std::vector<Trigger> triggers;
  std::optional<Preflight> preflight;
  Action action;
  Policy policy;
  Delivery delivery;
  bool memory = false;
  bool allow_self_reschedule = false;
  std::optional<std::string> prompt_file;
  std::vector<AutomationTool> tools;
  proto::UtcTime created_at;
  proto::UtcTime updated_at;
  friend bool operator==(const Automation&, const Automation&) = default;
};
TESSARIN_JSON_RECORD(Automation, "Automation", (id, "id", defaulted), (name, "name", required),
                     (enabled, "enabled", defaulted), (project_id, "projectId", required),
                     (triggers, "triggers", defaulted), (preflight, "preflight", default_absent),
                     (action, "action", required), (policy, "policy", defaulted),
                     (delivery, "delivery", defaulted), (memory, "memory", defaulted),
                     (allow_self_reschedule, "allowSelfReschedule", defaulted),
                     (prompt_file, "promptFile", default_absent), (tools, "tools", defaulted, skip_default),
                     (created_at, "createdAt", defaulted), (updated_at, "updatedAt", defaulted));

}  // namespace tessarin::api::automations
