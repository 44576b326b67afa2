// The scheduler loop: the one long-lived task that drives automations. It
// runs a round, sleeps until the earliest next run or the run watch's next
// due time (50 ms to 60 s), and
// wakes early for the host's wake signal, a trigger batch or a change of
// the session states; session changes move live runs to running or
// awaiting input and settle the runs whose chat finished its turn.
//
// One task per engine; it owns its receiver, its tracker of event tasks
// and its session feed. Other tasks reach it only through the trigger
// channel, the wake signal and the session view. It ends when the trigger
// channel closes or when its task is aborted (the tracker's tasks end with
// it).
#pragma once

#include <functional>
#include <span>

#include "engine/automations/automation_host.hpp"
#include "engine/automations/trigger_batch.hpp"

namespace tessarin::engine::automations {

inline constexpr std::chrono::milliseconds shortest_sleep{50};
inline constexpr std::chrono::seconds longest_sleep{60};

// What a trigger batch does to the automations (the trigger matching).
using BatchMatcher = std::function<rt::Awaitable<void>(std::shared_ptr<AutomationHost>, TriggerBatch, Timestamp)>;

// How long the loop sleeps after a round at `now`.
std::chrono::nanoseconds sleep_after_round(AutomationHost& host, Timestamp now);

// What in a session row tells that the chat's turn ended: its outcome, a
// new last completed turn, or the errored state.
enum class TurnEndEvidence : std::uint8_t { Outcome, CompletedTurn, ErroredState };
// Whether the ended turn the row shows is one that took up a run's prompt,
// given the agent messages after the prompt in the transcript (never by
// their wall-clock stamps).
bool ended_turn_took_up_prompt(const SessionRow& row, TurnEndEvidence by, std::span<const ReplyMark> replies);

// Settles, or moves, the watched runs whose chats the rows show; a run
// only with the turn that took its prompt up.
rt::Awaitable<void> session_pass(std::shared_ptr<AutomationHost> host, std::vector<SessionRow> rows);

rt::Awaitable<void> run_automation_scheduler(std::shared_ptr<AutomationHost> host, rt::Receiver<TriggerBatch> batches,
                                             BatchMatcher match);

}  // namespace tessarin::engine::automations
