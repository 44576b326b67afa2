/*
 * Runs the endless check loop and the helpers for single kinds. After a full pass over the agents
 * the loop sleeps in short slices; between slices it checks only kinds whose program on disk no
 * longer matches the stored fingerprint. The loop's waits are tied to the service's token, and
 * cancelling it ends the loop at the wait in progress. The automatic update is a task of its own
 * that serialises on the kind's lock.
 */
#include "engine/agent_updates/background_loop.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/agent_updates/update_apply.hpp"
#include "engine/agent_updates/update_check.hpp"

namespace tessarin::engine::agent_updates {

constexpr std::string_view log_target = "tessarin_engine::harness_updates";

std::chrono::seconds quiet_pass_wait(std::int64_t now_ms) {
  // The result lies between 21601 and 23400 s: 5000 ms gives 5000 mod 1800 = 1400, so 23001 s. The
  // absolute value keeps the remainder from going negative.
  return std::chrono::seconds(21601 + std::llabs(now_ms) % 1800);
}

rt::Awaitable<void> background_update_loop(std::shared_ptr<HarnessUpdates> updates) {
  const auto& clock = updates->config().clock.get();
  // Lives across passes, so failed passes in a row wait 300, 600, 1200 s and so on; the eighth
  // reaches the cap of 21600 s. A pass without failures resets it.
  auto delay = std::chrono::duration_cast<rt::Duration>(failed_pass_delay);
  for (;;) {
    auto checking = check_all_harnesses(updates);
    auto checked = co_await rt::with_cancel(updates->token(), std::move(checking));
    if (!checked) co_return;
    const bool failed = std::any_of(checked->begin(), checked->end(), [](const api::HarnessUpdate& s) {
      return s.phase == api::HarnessUpdatePhase::Failed;
    });
    rt::Duration wait;
    if (failed) {
      wait = delay;
      delay = std::min<rt::Duration>(delay * 2, max_failed_pass_delay);
    } else {
      delay = failed_pass_delay;
      wait = quiet_pass_wait(clock.wall_ms());
    }
    // Fixed once per pass, so the time spent on change checks does not push the next full pass
    // back.
    const auto next_full = clock.now() + wait;
    for (;;) {
      const auto until = std::min(next_full, clock.now() + change_watch_period);
      auto sleeping = rt::sleep_until(clock, until);
      if (!co_await rt::with_cancel(updates->token(), std::move(sleeping))) co_return;
      // After a first failed pass the wait equals the watch period, so the loop leaves here
      // without a change check.
      if (clock.now() >= next_full) break;
      auto watching = check_changed_agents(updates);
      if (!co_await rt::with_cancel(updates->token(), std::move(watching))) co_return;
    }
  }
}

rt::Awaitable<std::vector<HarnessKind>> changed_agent_kinds(std::shared_ptr<HarnessUpdates> updates) {
  auto enabled = co_await updates->registry().enabled_kinds();
  std::vector<HarnessKind> changed;
  for (auto kind : enabled) {
    const auto& kinds = updates->kinds();
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
    if (updates->policy_of(kind) == api::HarnessUpdatePolicy::Off || updates->is_running(kind)) continue;
    if (updates->state_of(kind).phase == api::HarnessUpdatePhase::Checking) continue;
    auto stored = updates->stored_fingerprint(kind);
    // Without an earlier fingerprint there is nothing to compare with, so the kind is left to the
    // full pass.
    if (!stored) continue;
    auto executable = co_await resolve_agent_executable(updates->registry(), kind);
    if (!executable) continue;
    // The closure owns a copy of the path, since it runs on the blocking pool rather than in this
    // coroutine.
    auto read = [path = *executable] { return fingerprint_of(path); };
    auto now = co_await rt::run_blocking(std::move(read));
    // Two layers can be empty, the blocking call's result and the fingerprint inside it; either
    // way the kind is not reported as changed.
    if (!now || !*now) continue;
    if (**now != *stored) changed.push_back(kind);
  }
  co_return changed;
}

rt::Awaitable<void> check_changed_agents(std::shared_ptr<HarnessUpdates> updates) {
  for (auto kind : co_await changed_agent_kinds(updates)) {
    LOG_INFO(log_target, "agent CLI changed on disk; checking for updates", {"harness", proto::harness_id(kind)});
    (void)co_await check_one_harness(updates, kind);
  }
}

rt::Awaitable<void> automatic_update_task(std::shared_ptr<HarnessUpdates> updates, HarnessKind kind) {
  auto lock = updates->kind_lock(kind);
  auto held = co_await lock->lock();
  // Decided only once the lock is held, because the state may have changed while this task waited.
  // `held` stays in scope until the update has ended.
  if (!automatic_update_due(*updates, kind, co_await updates->is_enabled(kind))) co_return;
  auto applied = co_await perform_harness_update(updates, kind, true);
  if (!applied)
    LOG_WARN(log_target, "automatic harness update failed", {"harness", proto::harness_id(kind)},
             {"error", applied.error()});
}

}  // namespace tessarin::engine::agent_updates
