#include "engine/remote_access/remote_access_service.hpp"

#include "engine/dispatch/hooks.hpp"
#include "engine/dispatch/paired_device_door.hpp"
#include "engine/remote_access/avahi_advertiser.hpp"
#include "engine/remote_access/remote_access.hpp"
#include "engine/remote_access/remote_access_methods.hpp"

namespace tessarin::engine::remote_access {

graph::ServiceDecl remote_access_service() {
  return {.name = "remote access",
          // The door paired devices' calls pass; the remote host waits for
          // it before it listens.
          .provides = {graph::handle<RemoteAccess>(), graph::handle<dispatch::PairedDeviceDoor>()},
          // Which spaces this device holds, for the door's scope check.
          .method_needs = {graph::handle<dispatch::RegistryView>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto door = std::make_shared<dispatch::PairedDeviceDoor>();
            auto access = std::make_shared<RemoteAccess>(facts.data_dir, facts.device_id, facts.env, door,
                                                         facts.clock.get(), avahi_advertiser());
            if (facts.executor) access->start(facts.executor);
            scope.provide(std::move(access));
            scope.provide(std::move(door));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto access = scope.need<RemoteAccess>()) co_await access->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_remote_access_methods(table, scope.need<RemoteAccess>());
          },
          .serve = [](graph::ServiceScope& scope, const std::shared_ptr<dispatch::RpcService>& rpc) {
            if (auto door = scope.need<dispatch::PairedDeviceDoor>())
              door->set(dispatch::paired_device_door_chain(rpc), scope.need<dispatch::RegistryView>());
          }};
}

}  // namespace tessarin::engine::remote_access
