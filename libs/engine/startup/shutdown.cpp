#include "engine/startup/shutdown.hpp"

#include "base/log/log.hpp"
#include "base/runtime/errors.hpp"

namespace tessarin::engine {

constexpr std::string_view log_target = "tessarin_engine::managed";

rt::Awaitable<void> shutdown_background(ShutdownInputs in) {
  const rt::Clock& clock = in.clock;
  if (in.auth) {
    auto& refresh = in.auth->refresh_lock();
    auto taken = co_await rt::with_timeout(clock, std::chrono::seconds(10), refresh.lock());
    if (!taken) LOG_WARN(log_target, "a token refresh was still running at shutdown");
    in.auth->set_shut_down();
  }
  std::shared_ptr<EngineCore> core;
  rt::JoinHandle<void> relay;
  {
    auto guard = co_await in.slot->mutex.lock();
    core = std::move(in.slot->core);
    in.slot->app_watcher.abort();
    in.slot->app_watcher = {};
    relay = std::move(in.slot->sign_in_relay);
  }
  relay.abort();
  (void)co_await relay.join();
  if (!core) co_return;  // the assembly never finished
  co_await shutdown_engine(core, clock);
  // Dropping the last reference to the core releases the engine lock.
}

namespace {

// Every service's stop step, in the reverse of the open order, each within
// its own limit.
rt::Awaitable<void> stop_services(std::shared_ptr<EngineCore> core, const rt::Clock& clock) {
  for (auto it = core->services.rbegin(); it != core->services.rend(); ++it) {
    if (!it->stop) continue;
    graph::ServiceScope scope(*it, graph::ServiceScope::Step::Stop, core->handles, core->facts);
    auto step = it->stop(scope);
    auto done = co_await rt::with_timeout(clock, it->stop_limit, std::move(step));
    if (!done && rt::is_timeout(done.error()))
      LOG_WARN(log_target, "a service did not stop in time; the shutdown goes on", {"service", it->name},
               {"limit_ms", it->stop_limit.count()});
  }
}

}  // namespace

rt::Awaitable<void> shutdown_engine(std::shared_ptr<EngineCore> core, const rt::Clock& clock) {
  co_await stop_services(std::move(core), clock);
}

}  // namespace tessarin::engine
