#include "engine/registry_room/registry_room_service.hpp"

#include "base/text/unicode.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/graph/cloud_link.hpp"
#include "engine/registry_room/connectivity.hpp"
#include "engine/registry_room/registry_room.hpp"
#include "engine/registry_room/sync_status_methods.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::registry_room {

namespace {

// The room's own HTTP client, for its fallback: plain http on the loopback
// address in the development scope.
struct RegistryHttp {
  std::unique_ptr<http::Client> client;
};

// The room, with a cloud link and an organisation; none otherwise, and the
// registry stays local.
void open_room(graph::ServiceScope& scope) {
  const auto& facts = scope.facts();
  auto host = scope.need<workspace::WorkspaceHost>();
  auto tokens = scope.need<rpc::device_room::AccessTokenSource>();
  // With a cloud link the room follows the sign-in's organisation (for a
  // fixed token, the profile's; without one the room waits).
  auto link = scope.need<graph::CloudLink>();
  if (!host || !host->options().edge || !link || !tokens || !facts.executor) return;
  const auto org = text::trim_ascii(facts.org_id);
  if (org.empty() && !link->current_org) return;
  auto http = std::make_shared<RegistryHttp>();
  http->client = std::make_unique<http::Client>(
      facts.executor, http::ClientOptions{.clock = facts.clock, .allow_loopback_http = true});
  auto room = RegistryRoom::create({.host = host,
                                    .device_id = host->device_id(),
                                    .org = std::string(org),
                                    .current_org = link->current_org,
                                    .base_url = host->options().edge->base_url,
                                    .tokens = tokens,
                                    .http = http->client.get(),
                                    .executor = facts.executor,
                                    .clock = facts.clock});
  room->start();
  // A switch answers once the replica is the new organisation's copy.
  if (link->follow_switches)
    link->follow_switches([weak = std::weak_ptr<RegistryRoom>(room)](std::string org) -> rt::Awaitable<Result<void>> {
      auto room = weak.lock();
      if (!room) co_return Result<void>{};
      co_return co_await room->moved_to(std::move(org));
    });
  scope.provide(std::move(room));
  scope.provide(std::move(http));
}

}  // namespace

graph::ServiceDecl registry_room_service() {
  return {.name = "registry room",
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<rpc::device_room::AccessTokenSource>(),
                    graph::handle<graph::CloudLink>(), graph::handle<dochost::DocHost>()},
          .provides = {graph::handle<RegistryRoom>(), graph::handle<RegistryHttp>(),
                       graph::handle<ConnectivityView>()},
          .method_needs = {graph::handle<dispatch::AccountSignIn>()},
          // The connectivity view is there with or without a room: without
          // one its state is "local".
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            open_room(scope);
            const auto& facts = scope.facts();
            scope.provide(std::make_shared<ConnectivityView>(scope.need<RegistryRoom>(), scope.need<dochost::DocHost>(),
                                                             facts.executor, facts.clock));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto view = scope.need<ConnectivityView>()) co_await view->shutdown();
            if (auto room = scope.need<RegistryRoom>()) co_await room->shutdown();
            if (auto http = scope.need<RegistryHttp>()) http->client->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            // Served without a sync service too: "workspace" is then null.
            return register_sync_status_methods(table, scope.need<RegistryRoom>(), scope.need<dochost::DocHost>(),
                                                scope.need<ConnectivityView>(), scope.need<dispatch::AccountSignIn>(),
                                                scope.facts().device_id,
                                                scope.facts().clock);
          }};
}

}  // namespace tessarin::engine::registry_room
