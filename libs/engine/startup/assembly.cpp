/*
 * Carries a prepared start to a usable engine in one coroutine: it waits for a profile if there is
 * none, opens the engine on the blocking pool, starts the app watcher, fills the engine slot and
 * then publishes the RPC service. Every failure it handles sends a failed boot status and ends the
 * task; ready is sent only after the last step.
 */
#include "engine/startup/assembly.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/lifetime/restart.hpp"

// GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
// delete for a mismatched pair when the frame's creation is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessarin::engine {

rt::Awaitable<void> assemble_engine_task(AssemblyInputs in) {
  const auto& clock = in.clock ? *in.clock : rt::system_clock();
  auto fail_with = [&](std::string message) { in.boot.send(BootStatus::failed(std::move(message))); };

  std::optional<EngineProfile> profile = std::move(in.profile);
  if (!profile) {
    auto changes = in.auth->subscribe();
    for (;;) {
      // The account is looked at only after a change arrives; a false result means that no more
      // will come.
      if (!co_await changes.next()) {
        fail_with("authentication state closed before workspace onboarding");
        co_return;
      }
      if (!in.auth->signed_in()) continue;
      auto loaded = auth::load_local_profile(in.settings, *in.auth, in.workspace_scope);
      if (!loaded) {
        fail_with(loaded.error().message());
        co_return;
      }
      // Two layers: the outer result is a failed load, the inner optional a load that found no
      // profile.
      if (!*loaded) {
        fail_with("workspace onboarding completed without an organization");
        co_return;
      }
      profile = std::move(*loaded);
      break;
    }
  }

  auto executor = co_await boost::asio::this_coro::executor;
  // Named, not a temporary: GCC 12 destroys a temporary function object of
  // an awaited call twice.
  auto open = [&]() {
    // Moves the profile and the lock out, so this can run only once. Its references stay valid on
    // the pool thread because the suspended coroutine keeps its frame.
    return open_engine(EngineOpen{.profile = std::move(*profile),
                                  .device_id = in.device_id,
                                  .default_harness = in.settings.harness,
                                  .lock = std::move(in.lock),
                                  .env = in.env,
                                  .auth = in.auth,
                                  .info = in.info,
                                  .executor = executor});
  };
  auto core = co_await rt::run_blocking(open);
  if (!core) {
    LOG_ERROR("tessarin_engine::deferred", "engine assembly failed", {"error", core.error().message()});
    fail_with(core.error().chain_text(": "));
    co_return;
  }
  LOG_INFO("tessarin_engine", "engine core assembled", {"device_id", (*core)->facts.device_id});
  std::shared_ptr<rpc::RpcHandler> service = (*core)->rpc;

  // Stays an empty handle when the program's own path cannot be found; the engine then runs
  // without the watcher.
  rt::JoinHandle<void> watcher;
  if (auto exe = current_exe()) {
    auto ex = co_await boost::asio::this_coro::executor;
    AppPresenceWatch watch{relaunch_path(*exe, InstallLayout{}), {}, in.stop};
    watcher = rt::spawn(ex, [watch = std::move(watch), &clock]() mutable -> rt::Awaitable<void> {
      co_await watch_app_presence(std::move(watch), clock);
    });
  }

  {
    // The braces release the lock before the service is published.
    auto guard = co_await in.slot->mutex.lock();
    in.slot->core = *core;
    in.slot->app_watcher = std::move(watcher);
  }
  if (!in.service->set(service)) {
    fail_with("engine RPC service was assembled more than once");
    co_return;
  }
  // Sent last, so whoever sees ready finds both slots filled.
  in.boot.send(BootStatus::ready());
}

}  // namespace tessarin::engine
