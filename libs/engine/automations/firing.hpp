// One scheduler round: the schedule occurrences (and the run-picked time)
// that came due since each automation's last check are fired, caught up or
// recorded as skipped; then the run watch, one start pass and a fresh view.
//
// Coroutines on the scheduler's task. Each fired event is evaluated in a
// task of its own when the round is given a tracker (so a slow preflight
// holds up no other automation; admission still orders on the run lock),
// in place otherwise. Saves of automations.json and store work run on the
// blocking pool.
#pragma once

#include "base/runtime/task_tracker.hpp"
#include "engine/automations/automation_host.hpp"
#include "engine/automations/fired_event.hpp"

namespace tessarin::engine::automations {

// Where a round's fired events are evaluated.
struct EventTasks {
  rt::TaskTracker* tracker = nullptr;  // none: awaited in place
  rt::Executor executor{};
};

// The label runs of this schedule trigger carry.
std::string schedule_label(const api::automations::ScheduleTrigger& trigger);

rt::Awaitable<void> fire_schedules(std::shared_ptr<AutomationHost> host, Timestamp now, EventTasks tasks);
rt::Awaitable<void> fire_automation_trigger(std::shared_ptr<AutomationHost> host, Timestamp now, EventTasks tasks);

// Evaluates the event as the tasks say; failures are logged with `what`.
// `turns_off`: the event is a once-schedule's last occurrence, and the
// automation is turned off once its run is stored (never before: a stop
// that cuts the evaluation leaves it on, for the start to evaluate again).
rt::Awaitable<void> fire_event(std::shared_ptr<AutomationHost> host, api::automations::Automation automation,
                               FiredEvent event, std::string_view what, EventTasks tasks, bool turns_off = false);

// Once, when the scheduler starts: every evaluation the last stop cut short
// (its event recorded, its run never stored). A schedule occurrence of an
// active automation is evaluated again, unless it is older than a week or
// a later run of the automation overtook it; any other is recorded as a
// skipped run, "missed (Tessarin wasn't running)" (or turned off, for a
// schedule of an automation no longer active).
rt::Awaitable<void> resume_cut_evaluations(std::shared_ptr<AutomationHost> host, EventTasks tasks);

}  // namespace tessarin::engine::automations
