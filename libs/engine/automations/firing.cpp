/*
 * Turns the triggers of active automations into fired events and skipped-run records. A round
 * looks at the window between an automation's stored last check and now less its jitter, picks at
 * most one occurrence to fire and treats older ones as missed. Missed runs are recorded and the
 * new check times saved on the blocking pool before the first event is evaluated, in place or in a
 * spawned task. At start-up, evaluations cut short are either evaluated again or stored as skipped
 * under the run id they already had. Both paths know an occurrence by its event id, which holds
 * its scheduled time.
 */
#include "engine/automations/firing.hpp"

#include "engine/automations/pr_firing.hpp"

#include <deque>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/admission.hpp"
#include "engine/automations/run_start.hpp"
#include "engine/automations/run_watch.hpp"
#include "engine/automations/schedules.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::string_view log_target = "tessarin_engine::automations";
constexpr auto week = std::chrono::seconds{604'800};
// How far past its time plus jitter an occurrence still counts as on time; beyond this, running it
// is a catch-up and the automation's policy decides.
constexpr auto fire_lag = std::chrono::seconds{120};
// Limits what one trigger adds to a round, while the next constant limits the missed runs recorded
// for one automation over all its triggers.
constexpr std::size_t occurrences_kept = 60;
constexpr std::size_t skipped_recorded = 50;
constexpr int occurrence_steps = 10'000;

struct Due {
  Timestamp at;
  std::string label;
};

std::string day_word(api::DayName day) {
  // Indexed by the enum's value, so the order here has to match the declaration of DayName.
  static constexpr std::string_view words[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  return std::string(words[static_cast<std::size_t>(day)]);
}

// Records a missed occurrence; nothing when its event was seen before.
void record_missed(AutomationHost& host, const api::Automation& automation, const Due& due, SkipReason reason,
                   Timestamp now) {
  AutomationRun run = new_run(automation.id, schedule_trigger(due.at, now, false, due.label), RunStatus::Skipped, now);
  // The event is stored before the run and under the run's id. A window planned a second time, say
  // because saving the last check failed, therefore adds no second skipped run. An error from the
  // store also ends here, with no run inserted.
  auto fresh = host.runs().record_event(automation.id, *run.trigger.event_id, run.id, now);
  if (!fresh || !*fresh) return;
  run.skip_reason = std::move(reason);
  run.read = true;
  run.finished_at = proto::UtcTime{now};
  if (auto stored = host.runs().insert_run(run, RunPayload{}); !stored)
    LOG_WARN(log_target, "recording a skipped automation run failed", {"automation", automation.id},
             {"error", stored.error().message()});
}

// What a round does for one automation: its state's new values, the
// missed occurrences to record, and the occurrence to fire.
struct Plan {
  api::Automation automation;
  Timestamp last_check{};
  bool clear_override = false;
  // No time of a once-schedule is left after now. It takes effect only together with `fire`, as
  // the flag that turns the automation off.
  bool once_used_up = false;
  std::vector<std::pair<Due, SkipReason>> missed;
  std::optional<FiredEvent> fire;
};

// Works out the plan without writing anything; the caller records the missed runs and saves the
// new state. None means that the window has no length yet, so the stored last check stays as it
// is.
std::optional<Plan> plan_for(AutomationHost& host, const api::Automation& automation, Timestamp now) {
  const AutomationState state = host.store().state_of(automation.id);
  // Starts the window at now and fires nothing, so times from before the automation was first seen
  // are not run as missed.
  if (!state.last_check) return Plan{.automation = automation, .last_check = now};  // first sight
  Timestamp last_check = state.last_check->at;
  // Only a wall clock set back puts the last check ahead of now (a round
  // stores its cutoff, never later than its now). Trusted, it would hold
  // every schedule for the size of the step. The window starts at now
  // instead, reaching back as far as a run still counts as on time, which
  // is longer than a round's longest sleep: what came due between the step
  // and this round still fires. An occurrence fired or recorded before the
  // step has its event stored and is not acted on again.
  if (last_check > now) {
    LOG_WARN(log_target, "an automation's last check lies ahead of the clock; its schedule goes on from now",
             {"automation", automation.id}, {"last_check", format_rfc3339(last_check)}, {"now", format_rfc3339(now)});
    last_check = now - fire_lag;
  }
  const auto jitter_s = std::chrono::seconds{jitter(automation.id)};
  // Jitter moves the end of the window back and leaves the occurrence's own time alone. With a
  // jitter of 30 s, an occurrence at 09:00:00 stays outside the window until now reaches 09:00:30.
  const Timestamp cutoff = now - jitter_s;
  // This can happen right after first sight, which stores now itself and so may lie ahead of the
  // cutoff until the jitter has passed.
  if (last_check >= cutoff) return std::nullopt;
  const Timestamp from = std::max(last_check, now - week);
  Plan plan{.automation = automation, .last_check = cutoff};

  std::vector<Due> due;
  for (const api::Trigger& trigger : automation.triggers) {
    const auto* schedule = std::get_if<api::ScheduleTrigger>(&trigger);
    if (!schedule) continue;
    auto parsed = parse_cron_schedule(*schedule);
    if (!parsed) continue;
    const std::string label = schedule_label(*schedule);
    std::deque<Timestamp> ring;
    Timestamp after = from;
    // Each time found is the start of the next search, so the walk runs from old to new and the
    // ring drops its oldest entry when full. The step count bounds the work for one trigger.
    for (int step = 0; step < occurrence_steps; ++step) {
      const std::optional<Timestamp> next = next_occurrence(*parsed, after);
      if (!next || *next > cutoff) break;
      ring.push_back(*next);
      if (ring.size() > occurrences_kept) ring.pop_front();
      after = *next;
    }
    for (Timestamp t : ring) due.push_back({t, label});
    if (schedule->preset == api::SchedulePreset::Once && !next_occurrence(*parsed, now)) plan.once_used_up = true;
  }
  // Compared with the cutoff but not with `from`, so a picked time older than a week still gets
  // here and is cleared, though the checks below then neither fire nor record it.
  if (state.next_run_override && state.next_run_override->at <= cutoff) {
    due.push_back({state.next_run_override->at, "the time a run picked"});
    plan.clear_override = true;
  }
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  // Two triggers can name the same moment, which must give one occurrence. The sort is stable and
  // unique keeps the first of equals, so the earlier trigger's label wins, and a trigger's label
  // wins over that of the picked time.
  due.erase(std::unique(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at == b.at; }), due.end());
  // A window that held nothing still moves the last check to its end: left
  // behind, it would let a schedule changed later find times before the
  // change in the next window and run them as missed.
  if (due.empty()) return plan;

  const Timestamp started = host.opened_at();
  const bool offline = last_check < started;
  // Blames the stop only for occurrences whose firing time passed before the engine opened. With a
  // jitter of 30 s and an opening at 09:10:00, one at 09:00:00 was missed offline, but one at
  // 09:09:45 would have fired at 09:10:15 and counts as plainly missed.
  auto reason_of = [&](Timestamp t) -> SkipReason {
    if (offline && t + jitter_s < started) return skip::EngineOffline{};
    return skip::Missed{};
  };
  const Due latest = due.back();
  std::vector<const Due*> older;
  for (std::size_t i = 0; i + 1 < due.size(); ++i)
    if (due[i].at >= now - week) older.push_back(&due[i]);
  // `older` is in time order, so this drops the oldest: 59 entries lose their first 9 and keep 50.
  if (older.size() > skipped_recorded) older.erase(older.begin(), older.end() - skipped_recorded);
  for (const Due* d : older) plan.missed.emplace_back(*d, reason_of(d->at));
  // With a jitter of 30 s and an occurrence at 09:00:00, a round at 09:02:00 is 90 s late and
  // fires it as on time. A round at 09:03:00 is 150 s late, so it runs only if the policy catches
  // up the latest, and is recorded as missed otherwise.
  if (now - (latest.at + jitter_s) <= fire_lag) {
    plan.fire = FiredEvent{.trigger = schedule_trigger(latest.at, now, false, latest.label)};
  } else if (latest.at >= now - week) {
    if (automation.policy.catch_up == api::CatchUp::Latest)
      plan.fire = FiredEvent{.trigger = schedule_trigger(latest.at, now, true, latest.label)};
    else plan.missed.emplace_back(latest, reason_of(latest.at));
  }
  return plan;
}

// Finds the automation by id inside the save, so the change lands on the stored definition and not
// on the caller's copy. An id that is gone changes nothing.
void turn_off(AutomationHost& host, std::string_view automation_id) {
  (void)host.store().save([&](DefsFile& defs) -> Result<void> {
    for (api::Automation& a : defs.automations)
      if (a.id == automation_id) a.enabled = false;
    return {};
  });
}

// A schedule occurrence as its event id names it, with the label of the
// trigger it belongs to; none for another event or a time no trigger has.
struct Occurrence {
  Timestamp at;
  std::string label;
  bool once_used_up = false;
};

std::optional<Occurrence> occurrence_of(const api::Automation& automation, std::string_view event_id, Timestamp now) {
  constexpr std::string_view prefix = "schedule:";
  if (!event_id.starts_with(prefix)) return std::nullopt;
  const auto at = parse_rfc3339(event_id.substr(prefix.size()));
  if (!at) return std::nullopt;
  for (const api::Trigger& trigger : automation.triggers) {
    const auto* schedule = std::get_if<api::ScheduleTrigger>(&trigger);
    if (!schedule) continue;
    auto parsed = parse_cron_schedule(*schedule);
    if (!parsed) continue;
    // The search begins one nanosecond early because next_occurrence gives times after its
    // argument; only then can it return `at` itself. A trigger whose schedule was edited since no
    // longer matches.
    if (next_occurrence(*parsed, *at - std::chrono::nanoseconds{1}) != *at) continue;
    const bool once = schedule->preset == api::SchedulePreset::Once && !next_occurrence(*parsed, now);
    return Occurrence{*at, schedule_label(*schedule), once};
  }
  // The id is well formed but no present trigger yields its time, so it is labelled like a
  // run-picked time and never turns the automation off.
  return Occurrence{*at, "the time a run picked", false};
}

// An id with none of the three prefixes falls through to Pr, whatever it holds.
TriggerKind kind_of_event(std::string_view event_id) {
  if (event_id.starts_with("schedule:")) return TriggerKind::Schedule;
  if (event_id.starts_with("git:")) return TriggerKind::Git;
  if (event_id.starts_with("linear:")) return TriggerKind::Linear;
  return TriggerKind::Pr;
}

}  // namespace

// Absent fields fall back to 09:00, minute 0 and day 1, and the zone is shown only when it is set
// and not UTC. A weekly trigger on Monday and Wednesday in Europe/Paris without a time gives "Mon,
// Wed at 09:00 (Europe/Paris)".
std::string schedule_label(const api::ScheduleTrigger& trigger) {
  const std::string time = trigger.time.value_or("09:00");
  const std::string suffix = !trigger.tz.empty() && trigger.tz != "UTC" ? " (" + trigger.tz + ")" : "";
  switch (trigger.preset) {
    case api::SchedulePreset::Once:
      if (!trigger.at) return "Once";
      return "Once at " + date::format("%Y-%m-%d %H:%M UTC", date::floor<std::chrono::minutes>(trigger.at->at));
    case api::SchedulePreset::Hourly: return fmt::format("Hourly at :{:02}", trigger.minute.value_or(0)) + suffix;
    case api::SchedulePreset::Daily: return "Daily at " + time + suffix;
    case api::SchedulePreset::Weekdays: return "Weekdays at " + time + suffix;
    case api::SchedulePreset::Weekly: {
      std::string days;
      for (api::DayName d : trigger.days) days += (days.empty() ? "" : ", ") + day_word(d);
      return days + " at " + time + suffix;
    }
    case api::SchedulePreset::Monthly:
      return fmt::format("Monthly on day {} at ", trigger.day_of_month.value_or(1)) + time + suffix;
    case api::SchedulePreset::Cron: return "Cron " + trigger.cron.value_or("") + suffix;
  }
  return "Schedule";
}

rt::Awaitable<void> fire_event(std::shared_ptr<AutomationHost> host, api::Automation automation, FiredEvent event,
                               std::string_view what, EventTasks tasks, bool turns_off) {
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's own frame. Captures would live in the local closure, which is gone once fire_event
  // returns while a spawned task still runs.
  auto evaluate = [](std::shared_ptr<AutomationHost> host, api::Automation automation, FiredEvent event,
                     std::string what, bool turns_off) -> rt::Awaitable<void> {
    auto runs = co_await evaluate_event(host, automation, std::move(event));
    // A failed evaluation returns before the turn-off, so a once-schedule whose run was not stored
    // stays enabled.
    if (!runs) {
      LOG_WARN(log_target, what, {"automation", automation.id}, {"error", runs.error().message()});
      co_return;
    }
    if (!turns_off) co_return;
    auto disable = [&] { turn_off(*host, automation.id); };
    (void)co_await rt::run_blocking(std::move(disable));
  };
  // Copied because a spawned evaluation can outlive the text the view points to.
  std::string warning(what);
  if (!tasks.tracker) {
    co_await evaluate(host, std::move(automation), std::move(event), std::move(warning), turns_off);
    co_return;
  }
  (void)tasks.tracker->spawn(tasks.executor,
                             evaluate(host, std::move(automation), std::move(event), std::move(warning), turns_off));
}

rt::Awaitable<void> fire_schedules(std::shared_ptr<AutomationHost> host, Timestamp now, EventTasks tasks) {
  const std::vector<api::Automation> active = host->store().active_automations();
  // Nothing to plan: no trip to the blocking pool (a round follows every
  // change of the session rows, a few at each turn).
  if (active.empty()) co_return;
  // Capturing by reference holds because this coroutine stays suspended, with `active` and `host`
  // in its frame, until the blocking work is done.
  auto prepare = [&] {
    std::vector<Plan> plans;
    for (const api::Automation& automation : active)
      if (std::optional<Plan> plan = plan_for(*host, automation, now)) {
        for (const auto& [due, reason] : plan->missed) record_missed(*host, automation, due, reason, now);
        plans.push_back(std::move(*plan));
      }
    // One write of automations.json for the whole round.
    if (!plans.empty())
      (void)host->store().save([&](DefsFile& defs) -> Result<void> {
        for (const Plan& plan : plans) {
          AutomationState& entry = state_entry(defs, plan.automation.id);
          entry.last_check = proto::UtcTime{plan.last_check};
          if (plan.clear_override) entry.next_run_override.reset();
        }
        return {};
      });
    return plans;
  };
  auto prepared = co_await rt::run_blocking(std::move(prepare));
  if (!prepared) co_return;
  for (Plan& plan : *prepared) {
    if (!plan.fire) continue;
    if (plan.fire->trigger.catch_up) {
      // The notice gives the scheduled time in the automation's own zone: 07:00 UTC reads as 09:00
      // in a zone two hours ahead.
      const TimeZone zone = automation_time_zone(plan.automation.triggers);
      const auto local = date::floor<std::chrono::minutes>(to_local(zone, plan.fire->trigger.scheduled_for->at));
      host->ops().notice(plan.automation.name, fmt::format("Running the missed {} run", date::format("%H:%M", local)));
    }
    co_await fire_event(host, plan.automation, std::move(*plan.fire), "scheduled run failed to fire", tasks,
                        plan.once_used_up);
  }
}

rt::Awaitable<void> resume_cut_evaluations(std::shared_ptr<AutomationHost> host, EventTasks tasks) {
  auto list = [&] { return host->runs().cut_evaluations(); };
  auto listed = co_await rt::run_blocking(std::move(list));
  if (!listed) co_return;
  const Timestamp now = host->now();
  std::set<std::string> resumed;  // automations whose newest cut evaluation runs again
  // Walked from the back, so the entry listed last for an automation gets the first chance to run
  // again, and `resumed` then marks the earlier ones as overtaken.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    RunStore::CutEvaluation& cut = *it;
    const std::optional<api::Automation> automation = host->store().find(cut.automation_id);
    if (!automation) continue;  // its events leave with it
    // Only a cut with a single event can be a schedule occurrence; several events together go to
    // the skipped record below.
    const std::optional<Occurrence> occurrence =
        cut.event_ids.size() == 1 ? occurrence_of(*automation, cut.event_ids.front(), now) : std::nullopt;
    const bool active = automation->enabled && !host->store().state_of(automation->id).paused_error;
    // Only the newest of an automation's cut evaluations within the week a
    // round looks back runs again: one a later run of the automation has
    // overtaken is recorded as missed, as the round records older
    // occurrences.
    bool overtaken = now - cut.at > week || resumed.contains(cut.automation_id);
    if (occurrence && active && !overtaken) {
      auto newest = [&] { return host->runs().latest_runs(automation->id, 1); };
      auto latest = co_await rt::run_blocking(std::move(newest));
      // If this lookup fails, the evaluation counts as not overtaken and runs again.
      overtaken = latest && !latest->empty() && latest->front().created_at.at > cut.at;
    }
    LOG_INFO(log_target, "an evaluation the last stop cut short", {"automation", automation->id},
             {"event", cut.event_ids.back()}, {"again", occurrence && active && !overtaken ? "yes" : "no"});
    if (occurrence && active && !overtaken) {
      resumed.insert(cut.automation_id);
      // The same on-time rule as in a round, measured at the restart.
      const bool catch_up = now - (occurrence->at + std::chrono::seconds{jitter(automation->id)}) > fire_lag;
      FiredEvent event{.trigger = schedule_trigger(occurrence->at, now, catch_up, occurrence->label),
                       .resumes = cut.run_id};
      co_await fire_event(host, *automation, std::move(event), "scheduled run failed to fire", tasks,
                          occurrence->once_used_up);
      continue;
    }
    RunTrigger trigger = occurrence ? schedule_trigger(occurrence->at, cut.at, false, occurrence->label)
                                    : RunTrigger{.kind = kind_of_event(cut.event_ids.back()),
                                                 .event_id = cut.event_ids.back(),
                                                 .fired_at = proto::UtcTime{cut.at},
                                                 .label = cut.event_ids.back()};
    AutomationRun run = new_run(automation->id, std::move(trigger), RunStatus::Skipped, now);
    // The event is already recorded under this id, so the run is inserted directly; record_missed
    // would find the event seen and store nothing.
    run.id = cut.run_id;
    // Disabled is given only for schedule occurrences. Other events are put down to the engine
    // being offline even when the automation is off.
    run.skip_reason = occurrence && !active ? SkipReason{skip::Disabled{}} : SkipReason{skip::EngineOffline{}};
    run.read = true;
    run.finished_at = proto::UtcTime{now};
    auto store = [&] { return host->runs().insert_run(run, RunPayload{}); };
    auto stored = co_await rt::run_blocking(std::move(store));
    if (!stored)
      LOG_WARN(log_target, "recording a skipped automation run failed", {"automation", automation->id},
               {"error", stored.error().message()});
  }
}

// The steps run strictly one after another, with the view published last so that it takes in what
// they changed. With a tracker, evaluations spawned earlier in the round may still be running at
// that point.
rt::Awaitable<void> fire_automation_trigger(std::shared_ptr<AutomationHost> host, Timestamp now, EventTasks tasks) {
  co_await fire_schedules(host, now, tasks);
  co_await fire_pull_events(host, now, tasks);
  co_await watch_runs(host);
  co_await start_queued_runs(host);
  auto publish = [&] { host->publish_view(); };
  (void)co_await rt::run_blocking(std::move(publish));
}

}  // namespace tessarin::engine::automations
