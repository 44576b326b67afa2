// The run watch, one step of every scheduler round: runs whose automation
// was deleted are cancelled, runs whose chat never began to work are
// failed after 600 s, and runs past their time limit are interrupted, then
// ended as timed out 180 s later. All of it on the host's monotonic clock
// (the timers'), so a wall clock set back or forward neither holds a run
// past its limit nor ends it early.
//
// Each pass notes in the host when the next of these falls due, so that
// the scheduler wakes for it rather than at its next round: a run is
// interrupted at its limit, not up to a round's sleep later.
//
// A coroutine on the scheduler's task; the watch list's lock is held only
// while it is copied, and interrupts and settlements are awaited one at a
// time.
#pragma once

#include "engine/automations/automation_host.hpp"

namespace tessarin::engine::automations {

inline constexpr std::chrono::seconds never_started_after{600};
inline constexpr std::chrono::seconds time_limit_grace{180};

rt::Awaitable<void> watch_runs(std::shared_ptr<AutomationHost> host);

}  // namespace tessarin::engine::automations
