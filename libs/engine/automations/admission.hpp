// Admission: a fired event becomes runs. `evaluate_event` drops an event
// already acted on, records a run skipped for a missing project, runs the
// preflight (not for a manual run) and fans items out into runs;
// `admit_run` applies the policy (hourly rate, quiet hours, concurrency,
// queue depth) and stores the run queued or skipped.
//
// evaluate_event is a coroutine that holds AutomationHost::run_lock while
// it records event ids and while it admits, never across the preflight; the
// store work runs on the blocking pool. admit_run and record_skipped_run
// block on SQLite and are called with the run lock held.
#pragma once

#include <vector>

#include "engine/automations/automation_host.hpp"
#include "engine/automations/fired_event.hpp"

namespace tessarin::engine::automations {

rt::Awaitable<Result<std::vector<AutomationRun>>> evaluate_event(std::shared_ptr<AutomationHost> host,
                                                                 api::automations::Automation automation,
                                                                 FiredEvent event);

// `run` comes in queued; the run as stored.
Result<AutomationRun> admit_run(AutomationHost& host, const api::automations::Automation& automation,
                                AutomationRun run, RunPayload payload, bool ignore_quiet_hours, Timestamp now);

// Stored skipped with the reason, read, finished now, with an empty payload.
Result<AutomationRun> record_skipped_run(AutomationHost& host, AutomationRun run, SkipReason reason, Timestamp now);

}  // namespace tessarin::engine::automations
