// The automation tools: list, inspect, run, propose, change and reschedule
// automations, keep their memory notes, and report a run's result. The
// tools/list handler offers report_result and reschedule_automation only to
// an automation run.
#include <array>

#include "mcp/catalogue/builders.hpp"
#include "mcp/catalogue/families.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp::catalogue {

// Worded apart from device_property in builders.cpp: this one speaks of the device owning the
// automation and does not offer an id prefix.
json::Value automation_device_property() {
  return string_property("The device that owns the automation (id or exact name). Omit for this one.");
}

// The three accepted forms are stated in the description alone; the schema is a plain string with
// no pattern, so resolving the reference is not the schema's job.
json::Value automation_property() { return string_property("Automation id, unique id prefix, or exact name."); }

namespace {

// This prose is the only place the catalogue spells out the definition's shape: create_automation
// publishes it as the description of a bare "object", with no nested properties. A field that is
// added, renamed or removed must therefore be changed here by hand. The raw string ends at the
// delimiter )x", which lets the text hold quotes and parentheses freely. The double-brace names
// are literal template text for the model; nothing here substitutes them.
constexpr std::string_view definition_text =
    R"x(An automation: { name, projectId, enabled?, triggers: [ { kind: 'schedule', preset: 'once'|'hourly'|'daily'|'weekdays'|'weekly'|'monthly'|'cron', time?: 'HH:MM', minute?, days?: ['mon',…], dayOfMonth?, at?: RFC 3339 (once), cron?: '5 fields', tz: IANA zone } | { kind: 'git', events: ['branch_updated'|'tag_created'], branches?: globs, tags?: globs } | { kind: 'pr', events: ['opened'|'pushed'|'merged'|'label_added'|'review_requested'|'review_submitted'|'review_comment'|'ci_failed'|'ci_passed'|'comment_command'], filters?: [{ field: 'author'|'title'|'body'|'base'|'head'|'labels'|'draft'|'merged'|'authorAssociation', op: 'equals'|'contains'|'starts_with'|'one_of'|'not_one_of'|'matches', value }] } | { kind: 'linear', team?: key or name, project?, labels? } (new Linear issues; the user connects Linear) | { kind: 'manual' } ], action: { kind?: 'new_chat'|'message_chat', chat?, harness, model?, reasoning?, prompt (a template: {{project.name}}, {{branch}}, {{pr.number}}, {{pr.title}}, {{pr.url}}, {{pr.base}}, {{pr.head}}, {{run.scheduledFor}}, {{run.isCatchUp}}, {{lastRun.summary}}), skill?, checkout?: 'worktree'|'local', sandbox?: 'read-only'|'workspace-write'|'danger-full-access', autoApprove? }, preflight?: { kind: 'no_new_commits' } | { kind: 'no_open_prs_matching', filters } | { kind: 'script', command }, policy?: { maxConcurrent, queueDepth, maxRunsPerHour, timeoutMinutes, catchUp: 'latest'|'none', quietHours?: { start, end } }, delivery?: { notify: 'findings'|'always'|'failure'|'success'|'never', autoArchiveNoAction }, memory?, allowSelfReschedule?, tools?: [{ kind: 'slack'|'linear'|'sentry'|'notion'|'custom', name, command, args }] (MCP servers the runs get; the user enters their tokens) }. Resolve times like 'in two weeks' to an absolute time yourself and confirm it with the user first.)x";

// Statuses a run can be filtered by, published as the enum in this order. The array size is
// explicit: a ninth entry without raising it does not compile, while raising it without adding an
// entry would publish an empty string.
constexpr std::array<std::string_view, 8> run_statuses = {"queued",  "skipped", "running",   "awaitingInput",
                                                          "settled", "failed",  "cancelled", "timedOut"};
// What a run may say about itself, a separate vocabulary from run_statuses: "no_action" exists
// only here and "timedOut" only there. The description of report_result explains each value, so
// the two must change together.
constexpr std::array<std::string_view, 4> report_statuses = {"done", "no_action", "blocked", "failed"};

// Builds the properties object in the order written at the call. Elements of an initializer list
// are const, so each value is copied into the object rather than moved.
json::Object props(std::initializer_list<std::pair<std::string_view, json::Value>> entries) {
  json::Object out;
  for (const auto& [name, value] : entries) out.set(std::string(name), value);
  return out;
}

}  // namespace

// Builds a fresh list on each call, in the order of the pushes below. Every entry names the same
// handler, handlers::automations, and differs in name, text, schema and, for the last two,
// audience.
std::vector<ToolDefinition> automation_tools() {
  std::vector<ToolDefinition> tools;
  // No required list is given, so object_schema leaves the "required" key out and an empty
  // argument object fits the schema.
  tools.push_back({"list_automations",
                   R"x(List automations on a device: agent runs that start on a schedule, a git or pull request event, or Run now. Shows each one's triggers in plain words, next run, last outcome and Error state.)x",
                   object_schema(props({{"device", automation_device_property()}})), handlers::automations});
  tools.push_back({"get_automation",
                   R"x(One automation's full definition, its state, and its memory notes.)x",
                   object_schema(props({{"automation", automation_property()}, {"device", automation_device_property()}}),
                                 {"automation"}), handlers::automations});
  json::Value status = enum_property(run_statuses);
  // Both bounds are inclusive, so 1 and 100 are accepted. Neither this nor the status filter is
  // listed as required below.
  json::Value limit = property("integer", {{"minimum", json::Value(std::uint64_t{1})}, {"maximum", json::Value(std::uint64_t{100})}});
  tools.push_back({"list_automation_runs",
                   R"x(An automation's run history, newest first, with skip reasons ("why did it do nothing this morning?"), outcomes, summaries and chats.)x",
                   object_schema(props({{"automation", automation_property()},
                                        {"status", status},
                                        {"limit", limit},
                                        {"device", automation_device_property()}}),
                                 {"automation"}), handlers::automations});
  // `text` carries no description of its own; the tool's description says how the run treats it.
  tools.push_back({"run_automation",
                   R"x(Run an automation now (skips its preflight). Optional text is passed to the run as data, not instructions.)x",
                   object_schema(props({{"automation", automation_property()},
                                        {"text", type_only("string")},
                                        {"device", automation_device_property()}}),
                                 {"automation"}), handlers::automations});
  // Here "automation" is the whole definition as an object, while in the other tools that take it
  // the same key is a string naming an existing automation.
  tools.push_back({"create_automation",
                   R"x(Propose a new automation. It does not take effect until the user approves it in Tessarin, which shows them the triggers, permissions, preflight and prompt. Tell the user it is waiting for approval. Prefer a worktree checkout and the default permissions; ask the prompt to report no_action when there is nothing to do.)x",
                   object_schema(props({{"automation", described("object", definition_text)},
                                        {"note", string_property("Why, shown to the user next to the diff.")},
                                        {"device", automation_device_property()}}),
                                 {"automation"}), handlers::automations});
  // Both the target and the patch are required. A patch such as {"enabled": false} touches that
  // one field, but changing one trigger means sending the complete triggers list, since a merge
  // patch replaces arrays whole.
  tools.push_back({"update_automation",
                   R"x(Propose a change to an automation as a JSON merge patch over its definition (see get_automation). Like create_automation, it waits for the user's approval.)x",
                   object_schema(props({{"automation", automation_property()},
                                        {"patch", described("object", "JSON merge patch (RFC 7396). Lists replace whole.")},
                                        {"note", type_only("string")},
                                        {"device", automation_device_property()}}),
                                 {"automation", "patch"}), handlers::automations});
  // Only `content` is required, because a run may leave out `automation` to mean its own. The 16
  // KiB limit appears in the text alone; the schema has no length constraint. No device property
  // is offered.
  tools.push_back({"update_automation_memory",
                   R"x(Replace an automation's memory notes (MEMORY.md, at most 16 KiB): what the next run should know. Keep them short and current; summarize instead of appending forever. In an automation run, omit automation to update your own.)x",
                   object_schema(props({{"automation", automation_property()}, {"content", type_only("string")}}),
                                 {"content"}), handlers::automations});
  // Takes neither an automation nor a device, since it concerns the run that calls it. The
  // audience marks it for automation runs, where the earlier entries leave that field at its
  // default.
  tools.push_back({"report_result",
                   R"x(Report this automation run's result, once, when you finish. status: done (you found or changed something; summarize it), no_action (checked, nothing to do; the run is archived quietly), blocked (a person must decide; say what), failed (you couldn't do the job; say why). The summary (at most 2 KB) is what the user reads in the inbox.)x",
                   object_schema(props({{"status", enum_property(report_statuses)}, {"summary", type_only("string")}}),
                                 {"status", "summary"}), handlers::automations, Audience::InAutomationRun});
  // Like report_result it names no automation and is marked for runs only. The example time shows
  // an explicit UTC offset; the format and the 31-day limit are in the descriptions, not in schema
  // constraints.
  tools.push_back({"reschedule_automation",
                   R"x(Move this automation's next run to another time (RFC 3339, within 31 days), when the automation allows it. It can't change triggers, the prompt or permissions.)x",
                   object_schema(props({{"at", string_property("RFC 3339 time, e.g. 2026-11-02T09:00:00+01:00")}}),
                                 {"at"}), handlers::automations, Audience::InAutomationRun});
  return tools;
}

}  // namespace tessarin::mcp::catalogue
