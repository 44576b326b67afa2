// Settlement ends a run: its final status, finish time and error, the
// changes it left in its chat's folder, the chat's branch; then the result
// (failure count, remembered commit, archiving a run that found nothing to
// do and removing its worktree, notices), the write, the prune, a fresh
// view and a wake of the scheduler.
//
// Coroutines. settle_run holds AutomationHost::run_lock from the load of
// the run to the prune, across its git commands and the result delivery;
// deliver_result takes no lock of its own (its callers hold the run lock).
#pragma once

#include "engine/automations/automation_host.hpp"

namespace tessarin::engine::automations {

rt::Awaitable<void> settle_run(std::shared_ptr<AutomationHost> host, std::string run_id, RunStatus status,
                               std::optional<std::string> error);

// May set the run's `read` and `archived`; the caller writes the run.
rt::Awaitable<void> deliver_result(std::shared_ptr<AutomationHost> host, api::automations::Automation automation,
                                   AutomationRun& run, RunPayload payload);

// The run's label as lists show it ("Done", "Needs you", "Timed out", ...).
std::string run_label(const AutomationRun& run);

}  // namespace tessarin::engine::automations
