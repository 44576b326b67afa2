#include "engine/startup/shutdown.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/errors.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine {

constexpr std::string_view log_target = "tessarin_engine::managed";

namespace {

// What is left of the whole stop at `now`; never below zero.
rt::Duration left_until(const rt::Clock& clock, rt::Instant until) {
  return std::max(rt::Duration::zero(), until - clock.now());
}

}  // namespace

rt::Awaitable<void> shutdown_background(ShutdownInputs in) {
  const rt::Clock& clock = in.clock;
  const rt::Instant until = clock.now() + whole_stop_limit;
  if (in.auth) {
    auto& refresh = in.auth->refresh_lock();
    const auto limit = std::min<rt::Duration>(std::chrono::seconds(10), left_until(clock, until));
    auto taken = co_await rt::with_timeout(clock, limit, refresh.lock());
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
  (void)co_await rt::with_timeout(clock, left_until(clock, until), relay.join());
  if (!core) co_return;  // the assembly never finished
  co_await shutdown_engine(core, clock, until);
  // Dropping the last reference to the core releases the engine lock (a
  // step cut while it still ran holds it until that step has unwound).
}

namespace {

// One service's stop step as a task of its own, holding the core, so that
// the shutdown can leave it behind when it is cut: a step waiting on work
// that cannot be cancelled (the blocking pool) would otherwise hold up every
// step after it.
rt::JoinHandle<void> start_stop_step(const rt::Executor& ex, std::shared_ptr<EngineCore> core, std::size_t index) {
  return rt::spawn(ex, [core = std::move(core), index]() -> rt::Awaitable<void> {
    const graph::ServiceDecl& decl = core->services[index];
    graph::ServiceScope scope(decl, graph::ServiceScope::Step::Stop, core->handles, core->facts);
    co_await decl.stop(scope);
  });
}

// Every service's stop step, in the reverse of the open order, each within
// its own limit and all of them before `until`. A cut step is aborted and
// left to unwind; a document store that another program holds is told to
// stop waiting for it, so that the steps still to come do not wait either.
rt::Awaitable<void> stop_services(std::shared_ptr<EngineCore> core, const rt::Clock& clock, rt::Instant until) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto docs = core->get<sync::DocsStore>();
  const auto lock_waits_at_stop = docs ? docs->lock_waits() : 0;
  const rt::Duration held_wait = std::chrono::milliseconds(sync::DocsStore::busy_timeout_ms);
  const auto held_from = clock.now() + held_wait;
  constexpr rt::Duration look_again = std::chrono::milliseconds(250);
  bool released = false;
  bool past_limit = false;
  for (std::size_t n = core->services.size(); n-- > 0;) {
    const graph::ServiceDecl& decl = core->services[n];
    if (!decl.stop) continue;
    const auto left = left_until(clock, until);
    if (left == rt::Duration::zero() && !past_limit) {
      past_limit = true;
      const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(whole_stop_limit).count();
      // The steps left get no time, so none of them meets the held store
      // itself: were it met on the way here, it is told now, or their work
      // would go on waiting for it after the stop was given up.
      if (docs && docs->lock_waits() != lock_waits_at_stop) {
        LOG_WARN(log_target, "the shutdown reached its whole limit; the steps left are cut", {"limit_ms", whole_ms},
                 {"waiting_on", "docs.sqlite3, held by another program"});
        docs->stop_waiting_for_locks();
      } else {
        LOG_WARN(log_target, "the shutdown reached its whole limit; the steps left are cut", {"limit_ms", whole_ms});
      }
    }
    const auto limit = std::min<rt::Duration>(decl.stop_limit, left);
    const auto lock_waits = docs ? docs->lock_waits() : 0;
    auto step = start_stop_step(ex, core, n);
    const auto step_end = clock.now() + limit;
    // Once the stop has run a whole busy wait of the store and a statement
    // still waits for its lock, another program holds the file: the store
    // stops waiting for it then rather than when a step is cut, so that the
    // step and those after it go on at once (the statements would give up
    // by their busy wait anyway). Looked at every quarter second from then
    // while a step runs.
    const bool watch_store = docs && !released;
    auto done = co_await rt::with_timeout(
        clock, watch_store ? std::clamp<rt::Duration>(held_from - clock.now(), rt::Duration::zero(), limit) : limit,
        step.join());
    while (!done && rt::is_timeout(done.error()) && clock.now() < step_end) {
      if (docs && !released && docs->waits_for_locks_now()) {
        LOG_WARN(log_target, "a service did not stop in time; the shutdown goes on", {"service", decl.name},
                 {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(held_wait).count()},
                 {"waiting_on", "docs.sqlite3, held by another program"});
        docs->stop_waiting_for_locks();
        released = true;
      }
      const auto next =
          !docs || released ? step_end - clock.now() : std::min<rt::Duration>(look_again, step_end - clock.now());
      done = co_await rt::with_timeout(clock, std::max(rt::Duration::zero(), next), step.join());
    }
    if (done || !rt::is_timeout(done.error())) continue;
    step.abort();
    const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (docs && docs->lock_waits() != lock_waits) {
      LOG_WARN(log_target, "a service did not stop in time; the shutdown goes on", {"service", decl.name},
               {"limit_ms", limit_ms}, {"waiting_on", "docs.sqlite3, held by another program"});
      docs->stop_waiting_for_locks();
    } else {
      LOG_WARN(log_target, "a service did not stop in time; the shutdown goes on", {"service", decl.name},
               {"limit_ms", limit_ms});
    }
  }
}

}  // namespace

rt::Awaitable<void> shutdown_engine(std::shared_ptr<EngineCore> core, const rt::Clock& clock,
                                    std::optional<rt::Instant> until) {
  co_await stop_services(std::move(core), clock, until.value_or(clock.now() + whole_stop_limit));
}

}  // namespace tessarin::engine
