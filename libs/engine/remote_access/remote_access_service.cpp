#include "engine/remote_access/remote_access_service.hpp"

#include "engine/remote_access/avahi_advertiser.hpp"
#include "engine/remote_access/remote_access.hpp"
#include "engine/remote_access/remote_access_methods.hpp"

namespace tessarin::engine::remote_access {

graph::ServiceDecl remote_access_service() {
  return {.name = "remote access",
          .needs = {graph::handle<dispatch::PairedDeviceDoor>()},
          .provides = {graph::handle<RemoteAccess>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto access = std::make_shared<RemoteAccess>(facts.data_dir, facts.device_id, facts.env,
                                                         scope.need<dispatch::PairedDeviceDoor>(), rt::system_clock(),
                                                         avahi_advertiser());
            if (facts.executor) access->start(facts.executor);
            scope.provide(std::move(access));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto access = scope.need<RemoteAccess>()) co_await access->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_remote_access_methods(table, scope.need<RemoteAccess>());
          }};
}

}  // namespace tessarin::engine::remote_access
