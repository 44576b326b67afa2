#include "base/http/client.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/auth_service.hpp"
#include "engine/cloud/background_tasks.hpp"
#include "engine/cloud/runner/runner_tasks.hpp"
#include "engine/core/cloud_services.hpp"
#include "engine/core/runner_status_steps.hpp"
#include "engine/device_room/device_room_service.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine {

using cloud::BackgroundTasks;

namespace {

struct RunnerHandles {
  std::shared_ptr<http::Client> http;
  BackgroundTasks tasks;
};

constexpr std::chrono::seconds heartbeat_interval{60};

}  // namespace

graph::ServiceDecl cloud_runner_service() {
  return {.name = "cloud runner",
          .needs = {graph::handle<auth::SignInSlot>(), graph::handle<rt::WatchSender<workspace::SessionList>>(),
                    graph::handle<device_room::RoomClients>()},
          .provides = {graph::handle<RunnerStatus>(), graph::handle<RunnerHandles>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto slot = scope.need<auth::SignInSlot>();
            auto auth = slot ? slot->get() : nullptr;
            if (!facts.executor || !auth || !auth->runner()) return {};
            const auto& clock = scope.facts().clock.get();
            auto handles = std::make_shared<RunnerHandles>();
            handles->http = std::make_shared<http::Client>(facts.executor, http::ClientOptions{.clock = facts.clock, .allow_loopback_http = true});
            const auto& identity = *auth->runner();
            cloud::RunnerKey key{.org_id = identity.config.org_id,
                                 .device_id = identity.config.device_id,
                                 .edge_url = identity.config.edge_url,
                                 .seed = identity.key.seed};
            auto edge = std::make_shared<cloud::RunnerEdge>(std::move(key), handles->http, clock);
            auto status = std::make_shared<RunnerStatus>();
            // The runner's remote clients are the ones its device room serves.
            std::function<std::uint32_t()> clients;
            if (auto room = scope.need<device_room::RoomClients>()) clients = [room] { return room->count.load(); };
            std::function<std::uint32_t()> active_runs;
            if (auto live = scope.need<rt::WatchSender<workspace::SessionList>>())
              active_runs = [live] {
                auto list = live->get();
                return list ? static_cast<std::uint32_t>(list->size()) : 0u;
              };
            handles->tasks.keep(
                rt::spawn(facts.executor, cloud::runner_checkout_task(edge, std::make_shared<RunnerStatusSteps>(status),
                                                                      facts.home, cloud::system_git(), clock))
                    .abort_handle());
            handles->tasks.keep(rt::spawn(facts.executor, cloud::runner_heartbeat_task(edge, std::move(active_runs), std::move(clients),
                                                                              heartbeat_interval, clock))
                                    .abort_handle());
            scope.provide(std::move(status));
            scope.provide(std::move(handles));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto handles = scope.need<RunnerHandles>()) {
              handles->tasks.abort_all();
              handles->http->shutdown();
            }
            co_return;
          }};
}

}  // namespace tessarin::engine
