#include "engine/automations/firing.hpp"

#include <deque>

#include <date/date.h>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/automations/admission.hpp"
#include "engine/automations/run_start.hpp"
#include "engine/automations/run_watch.hpp"
#include "engine/automations/schedules.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::string_view log_target = "automations";
constexpr auto week = std::chrono::seconds{604'800};
constexpr auto fire_lag = std::chrono::seconds{120};
constexpr std::size_t occurrences_kept = 60;
constexpr std::size_t skipped_recorded = 50;
constexpr int occurrence_steps = 10'000;

struct Due {
  Timestamp at;
  std::string label;
};

std::string day_word(api::DayName day) {
  static constexpr std::string_view words[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  return std::string(words[static_cast<std::size_t>(day)]);
}

rt::Awaitable<void> save_blocking(std::shared_ptr<AutomationHost> host, std::function<Result<void>(DefsFile&)> change) {
  auto save = [&] { (void)host->store().save(change); };
  (void)co_await rt::run_blocking(std::move(save));
}

// Records a missed occurrence; nothing when its event was seen before.
void record_missed(AutomationHost& host, const api::Automation& automation, const Due& due, SkipReason reason,
                   Timestamp now) {
  AutomationRun run = new_run(automation.id, schedule_trigger(due.at, now, false, due.label), RunStatus::Skipped, now);
  auto fresh = host.runs().record_event(automation.id, *run.trigger.event_id, run.id, now);
  if (!fresh || !*fresh) return;
  run.skip_reason = std::move(reason);
  run.read = true;
  run.finished_at = proto::UtcTime{now};
  if (auto stored = host.runs().insert_run(run, RunPayload{}); !stored)
    LOG_WARN(log_target, "recording a skipped automation run failed", {"automation", automation.id},
             {"error", stored.error().message()});
}

rt::Awaitable<void> fire_one_automation(std::shared_ptr<AutomationHost> host, const api::Automation& automation,
                                        Timestamp now, EventTasks tasks) {
  const AutomationState state = host->store().state_of(automation.id);
  if (!state.last_check) {
    co_await save_blocking(host, [&](DefsFile& defs) -> Result<void> {
      state_entry(defs, automation.id).last_check = proto::UtcTime{now};
      return {};
    });
    co_return;
  }
  const Timestamp last_check = state.last_check->at;
  const auto jitter_s = std::chrono::seconds{jitter(automation.id)};
  const Timestamp cutoff = now - jitter_s;
  if (last_check >= cutoff) co_return;
  const Timestamp from = std::max(last_check, now - week);

  std::vector<Due> due;
  bool once_used_up = false;
  for (const api::Trigger& trigger : automation.triggers) {
    const auto* schedule = std::get_if<api::ScheduleTrigger>(&trigger);
    if (!schedule) continue;
    auto parsed = parse_cron_schedule(*schedule);
    if (!parsed) continue;
    const std::string label = schedule_label(*schedule);
    std::deque<Timestamp> ring;
    Timestamp after = from;
    for (int step = 0; step < occurrence_steps; ++step) {
      const std::optional<Timestamp> next = next_occurrence(*parsed, after);
      if (!next || *next > cutoff) break;
      ring.push_back(*next);
      if (ring.size() > occurrences_kept) ring.pop_front();
      after = *next;
    }
    for (Timestamp t : ring) due.push_back({t, label});
    if (schedule->preset == api::SchedulePreset::Once && !next_occurrence(*parsed, now)) once_used_up = true;
  }
  bool clear_override = false;
  if (state.next_run_override && state.next_run_override->at <= cutoff) {
    due.push_back({state.next_run_override->at, "the time a run picked"});
    clear_override = true;
  }
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  due.erase(std::unique(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at == b.at; }), due.end());

  const Timestamp started = host->opened_at();
  const bool offline = last_check < started;
  auto reason_of = [&](Timestamp t) -> SkipReason {
    if (offline && t + jitter_s < started) return skip::EngineOffline{};
    return skip::Missed{};
  };
  std::optional<FiredEvent> fire;
  if (!due.empty()) {
    const Due latest = due.back();
    std::vector<const Due*> older;
    for (std::size_t i = 0; i + 1 < due.size(); ++i)
      if (due[i].at >= now - week) older.push_back(&due[i]);
    if (older.size() > skipped_recorded) older.erase(older.begin(), older.end() - skipped_recorded);
    std::optional<const Due*> skip_latest;
    const auto lag = now - (latest.at + jitter_s);
    if (lag <= fire_lag) {
      fire = FiredEvent{.trigger = schedule_trigger(latest.at, now, false, latest.label)};
    } else if (latest.at >= now - week) {
      if (automation.policy.catch_up == api::CatchUp::Latest)
        fire = FiredEvent{.trigger = schedule_trigger(latest.at, now, true, latest.label)};
      else skip_latest = &latest;
    }
    auto record = [&] {
      for (const Due* d : older) record_missed(*host, automation, *d, reason_of(d->at), now);
      if (skip_latest) record_missed(*host, automation, **skip_latest, reason_of((*skip_latest)->at), now);
    };
    (void)co_await rt::run_blocking(std::move(record));
  }
  co_await save_blocking(host, [&](DefsFile& defs) -> Result<void> {
    AutomationState& entry = state_entry(defs, automation.id);
    entry.last_check = proto::UtcTime{cutoff};
    if (clear_override) entry.next_run_override.reset();
    return {};
  });
  if (!fire) co_return;
  if (fire->trigger.catch_up) {
    const TimeZone zone = automation_time_zone(automation.triggers);
    const auto local = date::floor<std::chrono::minutes>(to_local(zone, fire->trigger.scheduled_for->at));
    host->ops().notice(automation.name, fmt::format("Running the missed {} run", date::format("%H:%M", local)));
  }
  co_await fire_event(host, automation, std::move(*fire), "scheduled run failed to fire", tasks);
  if (once_used_up) {
    co_await save_blocking(host, [&](DefsFile& defs) -> Result<void> {
      for (api::Automation& a : defs.automations)
        if (a.id == automation.id) a.enabled = false;
      return {};
    });
  }
}

}  // namespace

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
                               std::string_view what, EventTasks tasks) {
  auto evaluate = [](std::shared_ptr<AutomationHost> host, api::Automation automation, FiredEvent event,
                     std::string what) -> rt::Awaitable<void> {
    auto runs = co_await evaluate_event(host, automation, std::move(event));
    if (!runs) LOG_WARN(log_target, what, {"automation", automation.id}, {"error", runs.error().message()});
  };
  if (!tasks.tracker) {
    co_await evaluate(host, std::move(automation), std::move(event), std::string(what));
    co_return;
  }
  (void)tasks.tracker->spawn(tasks.executor,
                             evaluate(host, std::move(automation), std::move(event), std::string(what)));
}

rt::Awaitable<void> fire_schedules(std::shared_ptr<AutomationHost> host, Timestamp now, EventTasks tasks) {
  const std::vector<api::Automation> active = host->store().active_automations();
  for (const api::Automation& automation : active) co_await fire_one_automation(host, automation, now, tasks);
}

rt::Awaitable<void> fire_automation_trigger(std::shared_ptr<AutomationHost> host, Timestamp now, EventTasks tasks) {
  co_await fire_schedules(host, now, tasks);
  co_await watch_runs(host, now);
  co_await start_queued_runs(host);
  auto publish = [&] { host->publish_view(); };
  (void)co_await rt::run_blocking(std::move(publish));
}

}  // namespace tessarin::engine::automations
