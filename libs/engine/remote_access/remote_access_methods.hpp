// The twelve remote-access methods, one arm each over RemoteAccess: the
// status and settings, pairing, the paired devices, their presence and the
// audit. Every arm runs under the access's lock; those on the host have it
// made before their params are read.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/remote_access/remote_access.hpp"

namespace tessarin::engine::remote_access {

Result<void> register_remote_access_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<RemoteAccess> access);

}  // namespace tessarin::engine::remote_access
