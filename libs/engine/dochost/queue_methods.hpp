// The arms of the queue's methods in the method table: `QueueMessage`, the
// five methods of one queued message, the three of its edit lease,
// `RetryDelivery` and the `WatchQueue` stream.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dochost {

class DocHost;

Result<void> register_queue_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DocHost> host);

}  // namespace tessarin::engine::dochost
