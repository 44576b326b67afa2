/*
 * Drives a runner's startup checkout and its periodic report to the edge as two separate
 * coroutines. The checkout fetches the session first and hands it, with the status, clock and git
 * runner, to run_session_checkout; failures end in the log, since neither task returns a result.
 * The heartbeat loop has no exit of its own.
 */
#include "engine/lifetime/runner/runner_tasks.hpp"

#include "base/log/log.hpp"

namespace tessarin::engine::runner {

namespace {
constexpr std::string_view log_target = "tessarin_engine::runner";
}

rt::Awaitable<void> runner_checkout_task(std::shared_ptr<RunnerEdge> edge, std::shared_ptr<CheckoutSteps> status,
                                         std::function<rt::Awaitable<std::optional<std::string>>()> sync_credentials,
                                         GitRunner git, const rt::Clock& clock) {
  auto session = co_await edge->session();
  if (!session) {
    LOG_ERROR(log_target, "runner: session checkout failed", {"error", session.error().message()});
    // run_session_checkout, which otherwise marks the end, is not reached here; without this call
    // a watcher would wait on after a failed fetch.
    status->mark_checkout_done();
    co_return;
  }
  // The context takes a bare pointer; the shared_ptr parameter in this coroutine's frame keeps the
  // status alive until the awaited checkout ends.
  CheckoutContext context{.status = status.get(), .clock = clock, .git = git};
  context.sync_credentials = std::move(sync_credentials);
  // The checkout logs its own failure.
  (void)co_await run_session_checkout(std::move(*session), std::move(context));
}

rt::Awaitable<void> runner_heartbeat_task(std::shared_ptr<RunnerEdge> edge, std::function<std::uint32_t()> active_runs,
                                          std::function<std::uint32_t()> clients, std::function<std::uint64_t()> calls,
                                          std::chrono::seconds interval, const rt::Clock& clock) {
  std::uint64_t calls_seen = calls ? calls() : 0;
  bool active = false;
  for (;;) {
    const std::uint32_t runs = active_runs ? active_runs() : 0;
    const std::uint32_t connected = clients ? clients() : 0;
    auto beat = co_await edge->heartbeat(runs, connected);
    if (!beat) LOG_WARN(log_target, "runner: heartbeat failed", {"error", beat.error().message()});
    co_await rt::sleep(clock, interval);
    const std::uint64_t now = calls ? calls() : 0;
    // With 10 calls seen and 13 now, an idle runner logs active with calls 3; if the next reading
    // is 13 again, it logs idle.
    const bool came = now != calls_seen;
    if (came && !active) LOG_INFO(log_target, "runner: active", {"calls", now - calls_seen});
    if (!came && active) LOG_INFO(log_target, "runner: idle");
    calls_seen = now;
    active = came;
  }
}

}  // namespace tessarin::engine::runner
