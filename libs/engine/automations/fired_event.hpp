// A fired trigger of any kind on its way to admission (`FiredEvent`), the
// text sections an event shows the agent, and the builders of new runs and
// of the schedule and manual triggers.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "engine/automations/prompt_text.hpp"
#include "engine/automations/run_store.hpp"

namespace tessarin::engine::automations {

struct EventSection {
  std::string label;
  std::string text;
};

// Appends (label, trimmed text) unless the trimmed text is empty.
void add_section(std::vector<EventSection>& sections, std::string_view label, std::string_view text);
json::Value event_sections_to_json(const std::vector<EventSection>& sections);
// Entries that are not {label, text} objects are passed over.
std::vector<EventSection> event_sections_from_json(const json::Value& value);
json::Value vars_to_json(const PromptVars& vars);
PromptVars prompt_vars_from_json(const json::Value& value);

struct FiredEvent {
  RunTrigger trigger;
  std::vector<EventSection> sections;
  // Further event ids this event stands for.
  std::vector<std::string> event_ids;
  std::optional<std::string> base_ref;
  std::optional<std::string> watch_ref;
  std::optional<std::string> fetch;
  PromptVars vars;
  // Asked for by a user: no preflight, no quiet hours.
  bool manual = false;
  // The run id of an evaluation a stop cut short, whose ids were recorded
  // with it: this evaluation takes them over, and its run that id.
  std::optional<std::string> resumes;

  static FiredEvent manual_run(std::string label, Timestamp now);
};

// "schedule:" and the instant with a numeric offset; "Schedule" for an
// empty label.
RunTrigger schedule_trigger(Timestamp scheduled_for, Timestamp fired_at, bool catch_up, std::string label);
// RFC 3339 in UTC with "+00:00", a fraction only when there is one.
std::string offset_time_text(Timestamp t);

AutomationRun new_run(std::string_view automation_id, RunTrigger trigger, RunStatus status, Timestamp created_at);

}  // namespace tessarin::engine::automations
