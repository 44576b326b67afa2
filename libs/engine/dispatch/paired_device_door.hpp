// The handler that calls of devices paired with this engine reach: the
// RPC service behind the paired-device door's chain. The remote-access
// declaration provides it and sets it once the RPC service exists; remote
// access waits for it before it starts listening.
//
// Thread-safe: set once from the assembly's thread, read and awaited from
// any task.
#pragma once

#include <memory>

#include "base/runtime/watch.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

class PairedDeviceDoor {
public:
  PairedDeviceDoor() = default;
  PairedDeviceDoor(const PairedDeviceDoor&) = delete;
  PairedDeviceDoor& operator=(const PairedDeviceDoor&) = delete;

  void set(std::shared_ptr<rpc::RpcHandler> handler) { handler_.send(std::move(handler)); }
  // None until set.
  std::shared_ptr<rpc::RpcHandler> get() const { return handler_.get(); }
  rt::WatchReceiver<std::shared_ptr<rpc::RpcHandler>> watch() const { return handler_.subscribe(); }

private:
  rt::WatchSender<std::shared_ptr<rpc::RpcHandler>> handler_{nullptr};
};

}  // namespace tessarin::engine::dispatch
