// The start pass: queued runs become running ones, in a new chat made for
// the run (often in a worktree) or as a message into the chat the
// automation talks to. Runs that can never start are closed here; a failed
// start is counted against its automation, which pauses after five in a
// row, with notices on the way.
//
// start_queued_runs is a coroutine holding AutomationHost::run_lock for the
// whole pass, including the waits on git and on the chat operations; store
// work runs on the blocking pool. record_run_failure blocks on the file
// write of automations.json.
#pragma once

#include "engine/automations/automation_host.hpp"

namespace tessarin::engine::automations {

inline constexpr std::uint32_t pause_after_failures = 5;

// One pass; the first one also takes over the chats of the runs the
// opening found running (see take_restored_runs).
rt::Awaitable<void> start_queued_runs(std::shared_ptr<AutomationHost> host);

// The id a run's prompt carries in its chat (its queued message, its run
// command's message, its user message): the run id's digits as a UUID, so
// that a restart can tell whether the chat holds the prompt already.
std::string prompt_id_of(std::string_view run_id);

// Counts one failed run (the pause at the fifth) and sends its notices.
void record_run_failure(AutomationHost& host, const api::automations::Automation& automation, std::string_view error);

// How a run of the automation's action runs: its sandbox (read-only unless
// it names one, workspace-write in its own worktree) and whether it
// approves on its own (by default only in its own worktree).
api::automations::Sandbox run_sandbox(const api::automations::Action& action);
bool run_auto_approve(const api::automations::Action& action);

}  // namespace tessarin::engine::automations
