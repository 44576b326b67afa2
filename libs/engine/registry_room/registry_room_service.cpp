#include "engine/registry_room/registry_room_service.hpp"

#include "base/text/unicode.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/graph/cloud_link.hpp"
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

}  // namespace

graph::ServiceDecl registry_room_service() {
  return {.name = "registry room",
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<rpc::device_room::AccessTokenSource>(),
                    graph::handle<graph::CloudLink>()},
          .provides = {graph::handle<RegistryRoom>(), graph::handle<RegistryHttp>()},
          .method_needs = {graph::handle<dochost::DocHost>(), graph::handle<dispatch::AccountSignIn>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto host = scope.need<workspace::WorkspaceHost>();
            auto tokens = scope.need<rpc::device_room::AccessTokenSource>();
            // Without a cloud link the registry stays local. With one the
            // room follows the sign-in's organisation (for a fixed token,
            // the profile's; without one the room waits).
            auto link = scope.need<graph::CloudLink>();
            if (!host || !host->options().edge || !link || !tokens || !facts.executor) return {};
            const auto org = text::trim_ascii(facts.org_id);
            if (org.empty() && !link->current_org) return {};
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
            scope.provide(std::move(room));
            scope.provide(std::move(http));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto room = scope.need<RegistryRoom>()) co_await room->shutdown();
            if (auto http = scope.need<RegistryHttp>()) http->client->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            // Served without a sync service too: "workspace" is then null.
            return register_sync_status_methods(table, scope.need<RegistryRoom>(), scope.need<dochost::DocHost>(),
                                                scope.need<dispatch::AccountSignIn>(), scope.facts().device_id,
                                                scope.facts().clock);
          }};
}

}  // namespace tessarin::engine::registry_room
