/*
 * Builds the records a trigger produces on its way to becoming a run, and turns event sections and
 * prompt variables into JSON and back. The readers are lenient: input of the wrong shape gives
 * fewer entries or none, not an error.
 */
#include "engine/automations/fired_event.hpp"

#include "base/text/unicode.hpp"
#include "base/time/rfc3339.hpp"

namespace tessarin::engine::automations {

void add_section(std::vector<EventSection>& sections, std::string_view label, std::string_view text) {
  // Only a view into the caller's text; the copy is made once it is known not to be empty.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return;
  sections.push_back({std::string(label), std::string(trimmed)});
}

json::Value event_sections_to_json(const std::vector<EventSection>& sections) {
  json::Array out;
  for (const EventSection& s : sections) {
    json::Object o;
    o.set("label", json::Value(s.label));
    o.set("text", json::Value(s.text));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

std::vector<EventSection> event_sections_from_json(const json::Value& value) {
  std::vector<EventSection> out;
  if (!value.is_array()) return out;
  for (const json::Value& entry : value.as_array()) {
    const json::Value* label = entry.find("label");
    const json::Value* text = entry.find("text");
    // A malformed entry is skipped alone, and the ones around it keep their order.
    if (!label || !text || !label->is_string() || !text->is_string()) continue;
    out.push_back({std::string(label->as_string()), std::string(text->as_string())});
  }
  return out;
}

json::Value vars_to_json(const PromptVars& vars) {
  json::Object o;
  for (const auto& [name, value] : vars.all()) o.set(name, json::Value(value));
  return json::Value(std::move(o));
}

// The counterpart of vars_to_json. Members that are not strings are left out, so a number is
// dropped rather than turned into text.
PromptVars prompt_vars_from_json(const json::Value& value) {
  PromptVars vars;
  if (!value.is_object()) return vars;
  for (const json::Member& m : value.as_object().entries)
    if (m.value.is_string()) vars.set(m.key, m.value.as_string());
  return vars;
}

// Sets neither an event id nor a scheduled time, as no schedule or outside event stands behind the
// run.
FiredEvent FiredEvent::manual_run(std::string label, Timestamp now) {
  FiredEvent e;
  e.trigger = RunTrigger{.kind = TriggerKind::Manual, .fired_at = proto::UtcTime{now}, .label = std::move(label)};
  e.manual = true;
  return e;
}

// Rewrites only a final "Z": "2030-05-01T09:00:00Z" becomes "2030-05-01T09:00:00+00:00".
std::string offset_time_text(Timestamp t) {
  std::string text = format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// The event id comes from the planned instant, not the firing time. A 09:00 slot fired at 09:07
// still has the id ending in "T09:00:00+00:00", so a late firing carries the same id as a punctual
// one.
RunTrigger schedule_trigger(Timestamp scheduled_for, Timestamp fired_at, bool catch_up, std::string label) {
  return RunTrigger{.kind = TriggerKind::Schedule,
                    .event_id = "schedule:" + offset_time_text(scheduled_for),
                    .scheduled_for = proto::UtcTime{scheduled_for},
                    .fired_at = proto::UtcTime{fired_at},
                    .catch_up = catch_up,
                    .label = label.empty() ? std::string("Schedule") : std::move(label)};
}

// Takes a new id on each call, so two calls with the same trigger make two distinct runs.
AutomationRun new_run(std::string_view automation_id, RunTrigger trigger, RunStatus status, Timestamp created_at) {
  AutomationRun run;
  run.id = new_run_id();
  run.automation_id = std::string(automation_id);
  run.trigger = std::move(trigger);
  run.status = status;
  run.created_at = proto::UtcTime{created_at};
  return run;
}

}  // namespace tessarin::engine::automations
