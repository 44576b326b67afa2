#include "engine/automations/run_watch.hpp"

#include "base/runtime/blocking.hpp"
#include "engine/automations/run_start.hpp"
#include "engine/automations/settlement.hpp"

namespace tessarin::engine::automations {

namespace {

// Past the instant: the watch acts once its clock reads later than it.
rt::Instant just_after(rt::Instant at) { return at + std::chrono::milliseconds{1}; }

void keep_earliest(std::optional<rt::Instant>& due, rt::Instant at) {
  if (!due || at < *due) due = at;
}

}  // namespace

rt::Awaitable<void> watch_runs(std::shared_ptr<AutomationHost> host) {
  const std::map<std::string, RunWatch> entries = host->watched_runs();
  // When this watch must look again: a limit, a grace or the wait for a
  // start running out.
  std::optional<rt::Instant> due;
  for (const auto& [chat_id, entry] : entries) {
    auto load = [&] { return host->runs().load_run(entry.run_id); };
    auto loaded = co_await rt::run_blocking(std::move(load));
    if (!loaded || !*loaded) {
      host->unwatch_chat(chat_id);
      continue;
    }
    const AutomationRun& run = (*loaded)->first;
    RunPayload payload = (*loaded)->second;
    if (run.status != RunStatus::Running && run.status != RunStatus::AwaitingInput) {
      host->unwatch_chat(chat_id);
      continue;
    }
    const std::optional<api::automations::Automation> automation = host->store().find(run.automation_id);
    if (!automation) {
      co_await host->ops().withdraw_prompt(chat_id, prompt_id_of(run.id));
      std::optional<std::string> error = "The automation was deleted";
      co_await settle_run(host, run.id, RunStatus::Cancelled, std::move(error));
      continue;
    }
    // Each run's time as it is acted on: interrupts and settlements
    // before it are awaited.
    const rt::Instant now = host->timers().now();
    if (!entry.started && now - entry.watched_at > never_started_after) {
      // A prompt still waiting in the chat would run after the run was
      // reported over: it goes first.
      co_await host->ops().withdraw_prompt(chat_id, prompt_id_of(run.id));
      std::string error = entry.restored ? "Tessarin restarted during the run" : "The run never started";
      co_await settle_run(host, run.id, RunStatus::Failed, std::move(error));
      continue;
    }
    if (!entry.started) keep_earliest(due, just_after(entry.watched_at + never_started_after));
    if (run.status != RunStatus::Running) continue;
    const rt::Instant deadline = entry.counted_from + std::chrono::minutes{automation->policy.timeout_minutes};
    if (now < deadline) {
      keep_earliest(due, deadline);
      continue;
    }
    if (!payload.timing_out) {
      payload.timing_out = true;
      auto write = [&] { (void)host->runs().update_payload(run.id, payload); };
      (void)co_await rt::run_blocking(std::move(write));
      co_await host->ops().interrupt(chat_id);
      keep_earliest(due, just_after(deadline + time_limit_grace));
    } else if (now > deadline + time_limit_grace) {
      co_await settle_run(host, run.id, RunStatus::TimedOut, std::nullopt);
    } else {
      keep_earliest(due, just_after(deadline + time_limit_grace));
    }
  }
  host->set_run_watch_due(due);
}

}  // namespace tessarin::engine::automations
