/*
 * Opens WebSocket connections under a time limit, and detects system suspends by comparing two
 * clocks. A successful dial sends the reachable notice; the detector, started by the first
 * subscription, broadcasts resumes to subscribers.
 */
#include "sync/dial/dial.hpp"

#include <mutex>

#include "base/log/log.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::sync::dial {

rt::Awaitable<Result<std::unique_ptr<rpc::ws::Socket>>> dial(std::string url, const rt::Clock& clock) {
  rpc::ws::DialOptions options{.clock = clock};
  auto attempt = rpc::ws::dial(std::move(url), std::move(options));
  auto dialled = co_await rt::with_timeout(clock, dial_limit, std::move(attempt));
  // Two layers: the outer result is empty on timeout, the inner one holds the dial's own error.
  if (!dialled) {
    co_return fail(Error(ErrorKind::Io, "WebSocket dial timed out", std::make_error_code(std::errc::timed_out)));
  }
  if (!*dialled) {
    auto& e = dialled->error();
    co_return fail(Error(ErrorKind::Transport, e.text, e.code));
  }
  notify_reachable();
  co_return std::move(**dialled);
}

}  // namespace tessarin::sync::dial

namespace tessarin::sync::wake {

constexpr std::string_view log_target = "tessarin_sync::wake";

rt::Awaitable<void> run_detector(const rt::Clock& clock, rt::Duration period, rt::Duration threshold) {
  auto mono = clock.now();
  auto wall = clock.wall_ms();
  for (;;) {
    co_await rt::sleep(clock, period);
    const auto mono_now = clock.now();
    const auto wall_now = clock.wall_ms();
    const auto mono_ms = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now - mono).count();
    // Wall time the monotonic clock did not count: 95 s against 5 s gives 90000 ms, logged as 90
    // if above the threshold.
    const auto surplus = (wall_now - wall) - mono_ms;
    // Both baselines move every round, so slow drift does not add up to a false resume.
    mono = mono_now;
    wall = wall_now;
    if (surplus > std::chrono::duration_cast<std::chrono::milliseconds>(threshold).count()) {
      LOG_INFO(log_target, "wake: system resumed from suspend", {"slept_s", surplus / 1000});
      rt::announce_resumed_from_suspend();
    }
  }
}

rt::BroadcastReceiver<rt::ResumedFromSuspend> subscribe(const rt::Executor& executor, const rt::Clock& clock) {
  static std::once_flag started;
  // Subscribing before the detector starts keeps its first notice from being missed; only the
  // first call's executor and clock are used.
  auto receiver = rt::subscribe_resumed_from_suspend();
  std::call_once(started, [&] {
    // The process's one detector: it lives as long as the runtime.
    auto handle = rt::spawn(executor, run_detector(clock));
    (void)handle;
  });
  return receiver;
}

}  // namespace tessarin::sync::wake
