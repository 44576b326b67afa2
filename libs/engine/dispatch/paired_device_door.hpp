// The handler that calls of devices paired with this engine reach: the
// RPC service behind the paired-device door's chain, with the registry the
// door's scope check reads (which spaces this device holds). The
// remote-access declaration provides it and sets it once the RPC service
// exists; remote access waits for it before it starts listening.
//
// Thread-safe: set once from the assembly's thread, read and awaited from
// any task; the registry is set before the handler, so a reader that got
// the handler sees it.
#pragma once

#include <memory>

#include "base/runtime/watch.hpp"
#include "engine/dispatch/views.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

class PairedDeviceDoor {
public:
  PairedDeviceDoor() = default;
  PairedDeviceDoor(const PairedDeviceDoor&) = delete;
  PairedDeviceDoor& operator=(const PairedDeviceDoor&) = delete;

  void set(std::shared_ptr<rpc::RpcHandler> handler, std::shared_ptr<const RegistryView> registry = nullptr) {
    registry_ = std::move(registry);
    handler_.send(std::move(handler));
  }
  // None until set.
  std::shared_ptr<rpc::RpcHandler> get() const { return handler_.get(); }
  // None without a registry; read once get() gave the handler.
  const std::shared_ptr<const RegistryView>& registry() const { return registry_; }
  rt::WatchReceiver<std::shared_ptr<rpc::RpcHandler>> watch() const { return handler_.subscribe(); }

private:
  rt::WatchSender<std::shared_ptr<rpc::RpcHandler>> handler_{nullptr};
  std::shared_ptr<const RegistryView> registry_;
};

}  // namespace tessarin::engine::dispatch
