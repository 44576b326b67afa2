#include "engine/automations/admission.hpp"

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/automations/preflight.hpp"
#include "engine/automations/quiet_window.hpp"
#include "engine/automations/schedules.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::int64_t preflight_history = 50;

// The text of an item's var as the template and the sections get it.
std::string entry_text(const json::Value& value) {
  return value.is_string() ? std::string(value.as_string()) : json::write(value);
}

Result<void> store_skipped_missing_project(AutomationHost& host, AutomationRun& run, Timestamp now) {
  run.status = RunStatus::Skipped;
  run.skip_reason = skip::MissingProject{};
  run.finished_at = proto::UtcTime{now};
  return host.runs().insert_run(run, RunPayload{});
}

Result<AutomationRun> store_preflight_skip(AutomationHost& host, AutomationRun run, const RunPayload& payload,
                                           SkipReason reason, Timestamp now) {
  run.status = RunStatus::Skipped;
  run.skip_reason = std::move(reason);
  run.read = true;
  run.finished_at = proto::UtcTime{now};
  if (auto stored = host.runs().insert_run(run, payload); !stored) return fail(std::move(stored.error()));
  host.publish_view();
  return run;
}

// The event's ids, recorded; false when there were ids and none was new.
Result<bool> record_event_ids(AutomationHost& host, const std::string& automation_id, const FiredEvent& event,
                              const std::string& run_id, Timestamp now) {
  std::vector<std::string> ids = event.event_ids;
  if (event.trigger.event_id) ids.push_back(*event.trigger.event_id);
  bool any_new = ids.empty();
  for (const std::string& id : ids) {
    auto fresh = host.runs().record_event(automation_id, id, run_id, now);
    if (!fresh) return fail(std::move(fresh.error()));
    any_new = any_new || *fresh;
  }
  return any_new;
}

Result<std::vector<AutomationRun>> admit_items(AutomationHost& host, const api::Automation& automation,
                                               const FiredEvent& event, const RunPayload& payload,
                                               const std::vector<PreflightItem>& items, Timestamp now) {
  std::vector<AutomationRun> out;
  for (const PreflightItem& item : items) {
    AutomationRun run = new_run(automation.id, event.trigger, RunStatus::Queued, now);
    auto fresh = host.runs().record_event(automation.id, "item:" + item.id + ":" + item.version, run.id, now);
    if (!fresh) return fail(std::move(fresh.error()));
    if (!*fresh) continue;
    run.trigger.label = event.trigger.label + " · item " + item.id;
    RunPayload copy = payload;
    PromptVars vars = prompt_vars_from_json(copy.vars);
    std::vector<EventSection> sections = event_sections_from_json(copy.event);
    vars.set("item.id", item.id);
    vars.set("item.version", item.version);
    for (const json::Member& entry : item.vars.entries) {
      const std::string text = entry_text(entry.value);
      vars.set("item." + entry.key, text);
      add_section(sections, "Item " + item.id + ": " + entry.key, text);
    }
    copy.vars = vars_to_json(vars);
    copy.event = event_sections_to_json(sections);
    auto admitted = admit_run(host, automation, std::move(run), std::move(copy), event.manual, now);
    if (!admitted) return fail(std::move(admitted.error()));
    out.push_back(std::move(*admitted));
  }
  return out;
}

}  // namespace

Result<AutomationRun> record_skipped_run(AutomationHost& host, AutomationRun run, SkipReason reason, Timestamp now) {
  run.status = RunStatus::Skipped;
  run.skip_reason = std::move(reason);
  run.read = true;
  run.finished_at = proto::UtcTime{now};
  if (auto stored = host.runs().insert_run(run, RunPayload{}); !stored) return fail(std::move(stored.error()));
  return run;
}

Result<AutomationRun> admit_run(AutomationHost& host, const api::Automation& automation, AutomationRun run,
                                RunPayload payload, bool ignore_quiet_hours, Timestamp now) {
  const api::Policy& policy = automation.policy;
  auto last_hour = host.runs().count_runs_since(automation.id, now - std::chrono::hours{1});
  if (!last_hour) return fail(std::move(last_hour.error()));
  if (*last_hour >= static_cast<std::int64_t>(policy.max_runs_per_hour))
    return record_skipped_run(host, std::move(run), skip::RateLimited{}, now);

  const RunStatus open[] = {RunStatus::Queued, RunStatus::Running, RunStatus::AwaitingInput};
  auto live = host.runs().runs_with_statuses(open);
  if (!live) return fail(std::move(live.error()));
  std::uint32_t active = 0;
  std::vector<std::string> queued;
  for (const AutomationRun& other : *live) {
    if (other.automation_id != automation.id) continue;
    if (other.status == RunStatus::Queued) queued.push_back(other.id);
    else ++active;
  }

  std::optional<QuietWindow> quiet;
  if (policy.quiet_hours && !ignore_quiet_hours)
    if (auto window = QuietWindow::parse(*policy.quiet_hours, automation_time_zone(automation.triggers)))
      quiet = *window;
  if (quiet && quiet->contains(now)) {
    // Only the newest run that arrived in quiet hours waits for their end.
    payload.not_before = proto::UtcTime{quiet->end_after(now)};
    for (const std::string& id : queued) {
      auto loaded = host.runs().load_run(id);
      if (!loaded || !*loaded || !(*loaded)->second.not_before) continue;
      AutomationRun waiting = std::move((*loaded)->first);
      waiting.status = RunStatus::Skipped;
      waiting.skip_reason = skip::QuietHours{};
      waiting.read = true;
      waiting.finished_at = proto::UtcTime{now};
      if (auto updated = host.runs().update_run(waiting); !updated) return fail(std::move(updated.error()));
    }
  } else {
    if (active >= policy.max_concurrent && policy.queue_depth == 0)
      return record_skipped_run(host, std::move(run), skip::PreviousRunning{}, now);
    if (queued.size() >= std::max<std::uint32_t>(policy.queue_depth, 1))
      return record_skipped_run(host, std::move(run), skip::QueueFull{}, now);
  }
  if (auto stored = host.runs().insert_run(run, payload); !stored) return fail(std::move(stored.error()));
  host.wake();
  return run;
}

rt::Awaitable<Result<std::vector<AutomationRun>>> evaluate_event(std::shared_ptr<AutomationHost> host,
                                                                 api::Automation automation, FiredEvent event) {
  const Timestamp now = host->now();
  AutomationRun run = new_run(automation.id, event.trigger, RunStatus::Queued, now);
  if (event.resumes) run.id = *event.resumes;
  {
    auto guard = co_await host->run_lock().lock();
    auto record = [&]() -> Result<bool> {
      // The ids stand recorded for this run already; they move to this
      // moment, so that items fanned out now count as made from them.
      if (event.resumes) {
        if (auto moved = host->runs().retime_events(automation.id, run.id, now); !moved) return fail(std::move(moved.error()));
        return true;
      }
      return record_event_ids(*host, automation.id, event, run.id, now);
    };
    auto fresh = co_await rt::run_blocking(std::move(record));
    if (!fresh) co_return fail(std::move(fresh.error()));
    if (!*fresh) co_return std::vector<AutomationRun>{};
  }

  const std::optional<ProjectInfo> project = host->ops().project(automation.project_id);
  if (!project) {
    auto store = [&] { return store_skipped_missing_project(*host, run, now); };
    auto stored = co_await rt::run_blocking(std::move(store));
    if (!stored) co_return fail(std::move(stored.error()));
    co_return std::vector<AutomationRun>{run};
  }

  RunPayload payload;
  payload.vars = vars_to_json(event.vars);
  payload.event = event_sections_to_json(event.sections);
  payload.base_ref = event.base_ref;
  payload.watch_ref = event.watch_ref;
  payload.fetch = event.fetch;

  std::optional<std::vector<PreflightItem>> items;
  if (!event.manual && automation.preflight) {
    auto folder = host->automation_folder(automation.id);
    if (!folder) co_return fail(std::move(folder.error()));
    json::Object document;
    document.set("automationId", json::Value(automation.id));
    document.set("trigger", json::to_value(event.trigger));
    document.set("vars", payload.vars);
    document.set("event", payload.event);
    auto history = [&] { return host->runs().latest_runs(automation.id, preflight_history); };
    auto recent = co_await rt::run_blocking(std::move(history));
    if (!recent) co_return fail(std::move(recent.error()));
    PreflightInputs inputs{.automation_folder = *folder,
                           .recent_runs = std::move(*recent),
                           .github_repo = project->github_repo,
                           .event = json::Value(std::move(document)),
                           .project_folder = project->path,
                           .seen_shas = host->store().state_of(automation.id).seen_shas,
                           .default_ref = event.watch_ref,
                           .check = *automation.preflight,
                           .clock = host->timers(),
                           .env = host->env()};
    PreflightOutcome outcome = co_await run_preflight(std::move(inputs));
    std::optional<SkipReason> skipped;
    if (auto* go = std::get_if<preflight::Run>(&outcome)) {
      if (go->seen) payload.seen = std::vector<std::string>{go->seen->first, go->seen->second};
    } else if (auto* listed = std::get_if<preflight::Items>(&outcome)) {
      items = std::move(listed->items);
    } else if (auto* skip = std::get_if<preflight::Skip>(&outcome)) {
      skipped = skip::Preflight{skip->reason};
    } else {
      skipped = skip::PreflightError{std::get<preflight::Failed>(outcome).message};
    }
    if (skipped) {
      auto store = [&] { return store_preflight_skip(*host, run, payload, std::move(*skipped), now); };
      auto stored = co_await rt::run_blocking(std::move(store));
      if (!stored) co_return fail(std::move(stored.error()));
      co_return std::vector<AutomationRun>{std::move(*stored)};
    }
  }

  auto guard = co_await host->run_lock().lock();
  if (!items) {
    auto admit = [&] { return admit_run(*host, automation, std::move(run), std::move(payload), event.manual, now); };
    auto admitted = co_await rt::run_blocking(std::move(admit));
    if (!admitted) co_return fail(std::move(admitted.error()));
    co_return std::vector<AutomationRun>{std::move(*admitted)};
  }
  auto admit = [&] { return admit_items(*host, automation, event, payload, *items, now); };
  co_return co_await rt::run_blocking(std::move(admit));
}

}  // namespace tessarin::engine::automations
