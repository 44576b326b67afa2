#include "engine/core/assembly.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "engine/core/rpc_service.hpp"
#include "engine/lifetime/device_id.hpp"
#include "engine/lifetime/private_dirs.hpp"
#include "engine/lifetime/restart.hpp"

// GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
// delete for a mismatched pair when the frame's creation is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessarin::engine {

rt::Awaitable<Result<std::shared_ptr<EngineCore>>> assemble_engine_core(EngineProfile profile,
                                                                        const EngineSettings& settings,
                                                                        std::shared_ptr<auth::Auth> auth,
                                                                        std::optional<EngineLock> lock,
                                                                        const Environment& env) {
  auto device = load_or_create_device_id(profile.data_dir);
  if (!device) co_return std::unexpected(device.error());  // drops (releases) the lock
  if (!lock) {
    if (auto r = create_private_dirs(profile.data_dir); !r) co_return std::unexpected(r.error());
    auto taken = EngineLock::acquire(profile.data_dir);
    if (!taken) co_return std::unexpected(taken.error());
    lock = std::move(*taken);
  }
  auto core = open_engine(std::move(profile), settings.harness, std::move(*lock), env);
  if (!core) co_return std::unexpected(core.error());
  (*core)->set_auth(std::move(auth));
  LOG_INFO("tessarin_engine", "engine core assembled", {"device_id", (*core)->device_id});
  co_return std::move(*core);
}

rt::Awaitable<void> assemble_engine_task(AssemblyInputs in) {
  const auto& clock = in.clock ? *in.clock : rt::system_clock();
  auto fail_with = [&](std::string message) { in.boot.send(BootStatus::failed(std::move(message))); };

  std::optional<EngineProfile> profile = std::move(in.profile);
  if (!profile) {
    auto changes = in.auth->subscribe();
    for (;;) {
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
      if (!*loaded) {
        fail_with("workspace onboarding completed without an organization");
        co_return;
      }
      profile = std::move(*loaded);
      break;
    }
  }

  std::optional<EngineLock> lock(std::move(in.lock));
  auto core = co_await assemble_engine_core(std::move(*profile), in.settings, in.auth, std::move(lock), in.env);
  if (!core) {
    LOG_ERROR("tessarin_engine::deferred", "engine assembly failed", {"error", core.error().message()});
    fail_with(core.error().chain_text(": "));
    co_return;
  }
  auto service = RpcService::from_engine(*core);

  rt::JoinHandle<void> watcher;
  if (auto exe = current_exe()) {
    auto ex = co_await boost::asio::this_coro::executor;
    AppPresenceWatch watch{relaunch_path(*exe, InstallLayout{}), {}, in.stop};
    watcher = rt::spawn(ex, [watch = std::move(watch), &clock]() mutable -> rt::Awaitable<void> {
      co_await watch_app_presence(std::move(watch), clock);
    });
  }

  {
    auto guard = co_await in.slot->mutex.lock();
    in.slot->core = *core;
    in.slot->app_watcher = std::move(watcher);
  }
  if (!in.service->set(service)) {
    fail_with("engine RPC service was assembled more than once");
    co_return;
  }
  in.boot.send(BootStatus::ready());
}

}  // namespace tessarin::engine
