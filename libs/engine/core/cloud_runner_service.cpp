#include "base/http/client.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "doc/registry/tables.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/auth_service.hpp"
#include "engine/core/cloud_services.hpp"
#include "engine/core/runner_status_steps.hpp"
#include "engine/dispatch/room_clients.hpp"
#include "engine/dispatch/runner_activity.hpp"
#include "engine/dispatch/vault_grant.hpp"
#include "engine/lifetime/runner/runner_tasks.hpp"

namespace tessarin::engine {

namespace {

// The live sessions as the session runtime publishes them.
using LiveSessions = rt::WatchSender<std::shared_ptr<const std::vector<registry::Session>>>;

struct RunnerHandles {
  std::shared_ptr<http::Client> http;
  rt::TaskTracker tasks;
};

constexpr std::chrono::seconds heartbeat_interval{60};

}  // namespace

graph::ServiceDecl cloud_runner_service() {
  return {.name = "cloud runner",
          .needs = {graph::handle<auth::SignInSlot>(), graph::handle<LiveSessions>(),
                    graph::handle<dispatch::RoomClients>(), graph::handle<dispatch::RunnerActivity>(),
                    graph::handle<dispatch::CredentialSync>()},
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
            runner::RunnerKey key{.org_id = identity.config.org_id,
                                 .device_id = identity.config.device_id,
                                 .edge_url = identity.config.edge_url,
                                 .seed = identity.key.seed};
            auto edge = std::make_shared<runner::RunnerEdge>(std::move(key), handles->http, clock);
            auto status = std::make_shared<RunnerStatus>();
            // The runner's remote clients are the ones its device room serves.
            std::function<std::uint32_t()> clients;
            if (auto room = scope.need<dispatch::RoomClients>()) clients = [room] { return room->count.load(); };
            // The calls that did work, as the device room's door counts them.
            std::function<std::uint64_t()> calls;
            if (auto activity = scope.need<dispatch::RunnerActivity>())
              calls = [counter = activity->calls] { return counter->load(std::memory_order_relaxed); };
            std::function<std::uint32_t()> active_runs;
            if (auto live = scope.need<LiveSessions>())
              active_runs = [live] {
                auto list = live->get();
                return list ? static_cast<std::uint32_t>(list->size()) : 0u;
              };
            // GitHub access and the agents' logins come from the credentials
            // service, which owns git's credential store.
            std::function<rt::Awaitable<std::optional<std::string>>()> sync;
            if (auto credentials = scope.need<dispatch::CredentialSync>()) sync = credentials->sync;
            (void)handles->tasks.spawn(facts.executor,
                                       runner::runner_checkout_task(edge, std::make_shared<RunnerStatusSteps>(status),
                                                                   std::move(sync), runner::system_git(facts.env), clock));
            (void)handles->tasks.spawn(facts.executor,
                                       runner::runner_heartbeat_task(edge, std::move(active_runs), std::move(clients),
                                                                    std::move(calls), heartbeat_interval, clock));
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
