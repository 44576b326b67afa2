#include "engine/registry_room/registry_room_service.hpp"

#include "base/text/unicode.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/registry_room/registry_room.hpp"
#include "engine/registry_room/sync_status_methods.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::registry_room {

graph::ServiceDecl registry_room_service() {
  return {.name = "registry room",
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<rpc::device_room::AccessTokenSource>()},
          .provides = {graph::handle<RegistryRoom>()},
          .method_needs = {graph::handle<dochost::DocHost>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto host = scope.need<workspace::WorkspaceHost>();
            auto tokens = scope.need<rpc::device_room::AccessTokenSource>();
            // Without a sync service the registry stays local.
            if (!host || !host->options().edge || !tokens || !facts.executor) return {};
            const auto org = text::trim_ascii(facts.org_id);
            if (org.empty()) return {};
            auto room = RegistryRoom::create({.host = host,
                                              .device_id = host->device_id(),
                                              .org = std::string(org),
                                              .base_url = host->options().edge->base_url,
                                              .tokens = tokens,
                                              .executor = facts.executor,
                                              .clock = nullptr});
            room->start();
            scope.provide(std::move(room));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto room = scope.need<RegistryRoom>()) co_await room->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            // Served without a sync service too: "workspace" is then null.
            return register_sync_status_methods(table, scope.need<RegistryRoom>(), scope.need<dochost::DocHost>(),
                                                scope.facts().device_id);
          }};
}

}  // namespace tessarin::engine::registry_room
