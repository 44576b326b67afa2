// The run operations of the automations methods: a run started by hand,
// cancelling a queued or live run, an agent's reported result, marking
// runs read or archived, a dry run of a preflight, and what an agent in a
// run chat may do to its automation (move its next run, keep its memory,
// get its tools).
//
// Coroutines. Cancelling a queued run, a report and the marks hold
// AutomationHost::run_lock while they reload and write the run, and write
// only over the status they read, so a run a start pass or a settlement
// just moved is never turned back. Store and file work runs on the blocking
// pool.
#pragma once

#include "api/automations/automation_list.hpp"
#include "engine/automations/automation_host.hpp"
#include "engine/automations/preflight.hpp"

namespace tessarin::engine::automations {

inline constexpr std::size_t memory_limit = 16384;
inline constexpr std::size_t summary_limit = 2048;

rt::Awaitable<Result<std::vector<AutomationRun>>> run_automation(std::shared_ptr<AutomationHost> host,
                                                                 api::automations::RunParams params);
rt::Awaitable<Result<AutomationRun>> cancel_run(std::shared_ptr<AutomationHost> host, std::string run_id);
rt::Awaitable<Result<AutomationRun>> report_result(std::shared_ptr<AutomationHost> host,
                                                   api::automations::ReportParams params);
rt::Awaitable<Result<AutomationRun>> mark_run(std::shared_ptr<AutomationHost> host, std::string run_id,
                                              std::optional<bool> read, std::optional<bool> archived);
rt::Awaitable<Result<void>> mark_all_read(std::shared_ptr<AutomationHost> host);
rt::Awaitable<api::automations::PreflightTestResult> test_preflight(std::shared_ptr<AutomationHost> host,
                                                                    api::automations::Automation automation);

// The live run behind a chat: the first live one of its five newest runs.
Result<std::optional<AutomationRun>> active_run_of_chat(AutomationHost& host, std::string_view chat_id);
// The automation of the chat's newest run, or "This chat is not an automation run".
Result<std::string> automation_of_chat(AutomationHost& host, std::string_view chat_id);
// Whether an automation started the chat: its newest run belongs to an
// automation that makes a chat of its own for each run (not one that
// messages this chat). A run is recorded with its chat before the chat is
// made, so this holds from the chat's first row on.
bool automation_started_chat(AutomationHost& host, std::string_view chat_id);

Result<AutomationRun> reschedule_from_chat(AutomationHost& host, std::string_view chat_id, Timestamp at);
Result<void> set_memory(AutomationHost& host, std::string_view automation_id, std::string_view content);
Result<std::string> get_memory(AutomationHost& host, std::string_view automation_id);

using api::automations::RunToolServer;
// Only for a call that shows the run's own key (its MCP bridge's).
Result<std::vector<RunToolServer>> run_tools(AutomationHost& host, std::string_view chat_id, std::string_view key);

}  // namespace tessarin::engine::automations
