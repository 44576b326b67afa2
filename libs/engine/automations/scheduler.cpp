#include "engine/automations/scheduler.hpp"

#include <algorithm>

#include "base/runtime/deadline.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/automations/firing.hpp"
#include "engine/automations/run_start.hpp"
#include "engine/automations/schedules.hpp"
#include "engine/automations/settlement.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

// The host clock's instant `wait` from now, on the timers' clock.
rt::Instant timer_deadline(const AutomationHost& host, std::chrono::nanoseconds wait) {
  return host.timers().now() + std::chrono::duration_cast<rt::Duration>(wait);
}

// The round's sleep, or less when the run watch falls due first: a run's
// limit is on the timers' clock, and a round that comes only at the next
// run or minute would interrupt it up to a minute late.
rt::Instant wake_after_round(AutomationHost& host, Timestamp now) {
  const rt::Instant planned = timer_deadline(host, sleep_after_round(host, now));
  const std::optional<rt::Instant> due = host.run_watch_due();
  if (!due) return planned;
  return std::min(planned, std::max(*due, timer_deadline(host, shortest_sleep)));
}

struct Feed {
  SessionFeed* feed;
  bool ready_now() const { return feed->ready_now(); }
  rt::Awaitable<void> wait_ready() const { return feed->wait_ready(); }
};

struct WakeSource {
  rt::Notify* notify;
  bool ready_now() const { return notify->ready_now(); }
  rt::Awaitable<void> wait_ready() const { return notify->wait_ready(); }
};

struct BatchSource {
  rt::Receiver<TriggerBatch>* receiver;
  bool ready_now() const { return receiver->ready_now(); }
  rt::Awaitable<void> wait_ready() const { return receiver->wait_ready(); }
};

// How the row says the chat's last turn ended, and what tells it.
struct TurnEnding {
  RunStatus status;
  TurnEndEvidence by;
};

// Which turn the outcome tells of is for the transcript to say
// (ended_turn_took_up_prompt), never the outcome's wall-clock stamp against
// the run's: a clock set back between the run's start and the turn's end
// would put the end first. Without a transcript, only an outcome the watch
// saw come after the chat worked counts.
std::optional<TurnEnding> final_status_of(const SessionRow& row, const RunWatch& entry, const RunPayload& payload,
                                          bool active, bool transcript_read) {
  using By = TurnEndEvidence;
  if (active) return std::nullopt;
  if (row.last_turn_outcome && (transcript_read || entry.started)) {
    switch (row.last_turn_outcome->status) {
      case TurnEnd::Completed: return TurnEnding{RunStatus::Settled, By::Outcome};
      case TurnEnd::Interrupted:
        return TurnEnding{payload.timing_out ? RunStatus::TimedOut : RunStatus::Cancelled, By::Outcome};
      case TurnEnd::Errored: return TurnEnding{RunStatus::Failed, By::Outcome};
    }
  }
  if (row.last_completed_turn && row.last_completed_turn != payload.baseline_turn && entry.started)
    return TurnEnding{RunStatus::Settled, By::CompletedTurn};
  if (row.status == SessionState::Errored && entry.started) return TurnEnding{RunStatus::Failed, By::ErroredState};
  return std::nullopt;
}

// Runs the last engine left open whose turn was over before it stopped:
// killed right after the reply to the prompt ended complete, no session
// row tells of that turn now, and the watch would fail the run after
// 600 s while it holds a place of the limit. The chat's transcript tells.
rt::Awaitable<void> settle_runs_finished_before_the_start(std::shared_ptr<AutomationHost> host) {
  const std::map<std::string, RunWatch> entries = host->watched_runs();
  for (const auto& [chat_id, entry] : entries) {
    if (!entry.restored || entry.started) continue;
    const auto reply = co_await host->ops().finished_reply(chat_id, prompt_id_of(entry.run_id));
    if (!reply) continue;
    co_await settle_run(host, entry.run_id, RunStatus::Settled, std::nullopt);
  }
}

}  // namespace

bool ended_turn_took_up_prompt(const SessionRow& row, TurnEndEvidence by, std::span<const ReplyMark> replies) {
  switch (by) {
    case TurnEndEvidence::Outcome:
      // A reply to the prompt has begun and none is still being written: a
      // turn took the prompt up and is over. An earlier turn's outcome
      // shows no reply after the prompt, or (read while the turn that took
      // it up runs) one still streaming.
      if (!row.last_turn_outcome || replies.empty() ||
          std::ranges::any_of(replies, [](const ReplyMark& reply) { return reply.streaming; }))
        return false;
      // A completed turn names its last reply: one of the prompt's, or the
      // row tells of a turn before them.
      if (row.last_turn_outcome->status == TurnEnd::Completed && row.last_completed_turn)
        return std::ranges::any_of(replies, [&](const ReplyMark& reply) { return reply.id == *row.last_completed_turn; });
      return true;
    case TurnEndEvidence::CompletedTurn:
      return row.last_completed_turn &&
             std::ranges::any_of(replies, [&](const ReplyMark& reply) { return reply.id == *row.last_completed_turn; });
    case TurnEndEvidence::ErroredState: return !replies.empty();
  }
  return false;
}

std::chrono::nanoseconds sleep_after_round(AutomationHost& host, Timestamp now) {
  Timestamp wake = now + longest_sleep;
  for (const api::Automation& automation : host.store().active_automations()) {
    const AutomationState state = host.store().state_of(automation.id);
    const auto last_check = state.last_check ? std::optional(state.last_check->at) : std::nullopt;
    const auto override_at = state.next_run_override ? std::optional(state.next_run_override->at) : std::nullopt;
    if (auto next = next_run(automation, last_check, override_at, now)) wake = std::min(wake, *next);
  }
  if (auto due = host.pending_pulls().earliest_due()) wake = std::min(wake, *due);
  return std::clamp<std::chrono::nanoseconds>(wake - now, shortest_sleep, longest_sleep);
}

rt::Awaitable<void> session_pass(std::shared_ptr<AutomationHost> host, std::vector<SessionRow> rows) {
  const std::map<std::string, RunWatch> entries = host->watched_runs();
  for (const auto& [chat_id, entry] : entries) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const SessionRow& r) { return r.chat_id == chat_id; });
    if (row == rows.end()) continue;
    auto load = [&] { return host->runs().load_run(entry.run_id); };
    auto loaded = co_await rt::run_blocking(std::move(load));
    if (!loaded || !*loaded) {
      host->unwatch_chat(chat_id);
      continue;
    }
    AutomationRun run = std::move((*loaded)->first);
    const RunPayload payload = std::move((*loaded)->second);
    const bool active = row->status == SessionState::Working || row->status == SessionState::AwaitingInput;
    if (active) host->set_watch_started(chat_id);
    // A chat that was busy when the run's prompt came ends that turn first:
    // the run ends with the turn that took its prompt up. A transcript that
    // cannot be read leaves the row to decide.
    std::optional<TurnEnding> ending = final_status_of(*row, entry, payload, active, true);
    std::optional<std::vector<ReplyMark>> replies;
    if (ending) {
      replies = co_await host->ops().replies_after(chat_id, prompt_id_of(run.id));
      if (!replies) ending = final_status_of(*row, entry, payload, active, false);
    }
    if (ending) {
      if (replies && !ended_turn_took_up_prompt(*row, ending->by, *replies)) continue;
      std::optional<std::string> error;
      if (ending->status == RunStatus::Failed) error = "The agent's run failed";
      co_await settle_run(host, run.id, ending->status, std::move(error));
      continue;
    }
    RunStatus next = run.status;
    if (row->status == SessionState::Working) next = RunStatus::Running;
    else if (row->status == SessionState::AwaitingInput) next = RunStatus::AwaitingInput;
    if (next == run.status || !is_open_status(run.status)) continue;
    const RunStatus before = run.status;
    run.status = next;
    auto write = [&] {
      // Only over the state it was read in: a settlement that got there first stays.
      (void)host->runs().update_run_if(run, before);
      host->publish_view();
    };
    (void)co_await rt::run_blocking(std::move(write));
    if (next == RunStatus::AwaitingInput)
      if (auto automation = host->store().find(run.automation_id))
        host->ops().notice(automation->name, "Waiting on your input");
  }
}

rt::Awaitable<void> run_automation_scheduler(std::shared_ptr<AutomationHost> host, rt::Receiver<TriggerBatch> batches,
                                             BatchMatcher match) {
  rt::TaskTracker tasks;
  // Named before the braces: GCC 12 destroys a value awaited inside a
  // braced initializer twice (here the executor, releasing its strand twice).
  const auto executor = co_await boost::asio::this_coro::executor;
  const EventTasks event_tasks{.tracker = &tasks, .executor = executor};
  std::unique_ptr<SessionFeed> sessions = host->ops().watch_sessions();
  rt::Select select;
  const rt::Notify never;
  try {
    // What the last stop cut short goes first, before any round records
    // newer events.
    co_await resume_cut_evaluations(host, event_tasks);
    co_await settle_runs_finished_before_the_start(host);
    for (;;) {
      const Timestamp now = host->now();
      co_await fire_automation_trigger(host, now, event_tasks);
      const rt::DeadlineSource deadline{host->timers(), wake_after_round(*host, now), never};
      const WakeSource wake{&host->wake_signal()};
      const BatchSource incoming{&batches};
      std::size_t which = 0;
      if (sessions) {
        const Feed feed{sessions.get()};
        which = co_await select.ready(deadline, wake, incoming, feed);
      } else {
        // A session view that is gone: a source that never becomes ready.
        const rt::DeadlineSource none{host->timers(), std::nullopt, never};
        which = co_await select.ready(deadline, wake, incoming, none);
      }
      if (which == 1) {
        (void)host->wake_signal().try_take();
      } else if (which == 2) {
        std::optional<TriggerBatch> batch = batches.try_recv();
        if (!batch) {
          if (batches.is_closed()) break;
          continue;
        }
        const bool pulls = std::holds_alternative<batch::PullRequests>(*batch);
        if (match) co_await match(host, std::move(*batch), host->now());
        if (pulls) host->wake();
      } else if (which == 3) {
        std::optional<std::vector<SessionRow>> rows = sessions->take();
        if (!rows) {
          sessions.reset();
          continue;
        }
        co_await session_pass(host, std::move(*rows));
      }
    }
  } catch (...) {
    tasks.abort_all();
    throw;
  }
  tasks.abort_all();
  co_await tasks.wait();
}

}  // namespace tessarin::engine::automations
