#include "engine/remote_peers/remote_peers_service.hpp"

#include "engine/remote_access/remote_access.hpp"
#include "engine/remote_peers/lan_discovery.hpp"
#include "engine/remote_peers/remote_hosts_methods.hpp"
#include "engine/remote_peers/remote_peers.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::remote_peers {

graph::ServiceDecl remote_peers_service() {
  return {.name = "paired computers",
          .needs = {},
          // The dispatcher routes calls for paired computers through its view.
          .provides = {graph::handle<RemotePeers>(), graph::handle<dispatch::RemotePeers>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            PeersConfig config{.data_dir = facts.data_dir,
                               .device_id = facts.device_id,
                               .device_name = remote_access::device_name(facts.env, facts.device_id),
                               .platform = harness::device_platform(facts.env),
                               .executor = facts.executor,
                               .clock = facts.clock,
                               .browser = avahi_browser()};
            auto peers = RemotePeers::open(std::move(config));
            peers->start_paired_host_connections();
            scope.provide<dispatch::RemotePeers>(peers);
            scope.provide(std::move(peers));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto peers = scope.need<RemotePeers>()) co_await peers->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_remote_hosts_methods(table, scope.need<RemotePeers>());
          }};
}

}  // namespace tessarin::engine::remote_peers
