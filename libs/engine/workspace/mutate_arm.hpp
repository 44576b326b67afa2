// Mutate: reads the params, runs the operation, and answers {"ok": true},
// with "sidebarPreferences" after a sidebar change. A params value that
// does not read is bad params, with nothing changed.
#pragma once

#include "api/mutate/mutate_params.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/workspace/mutate_services.hpp"

namespace tessarin::engine::workspace {

// The operation's effect on the registry; the reply value on success.
rpc::RpcResult<json::Value> apply_mutation(const MutateServices& services, const api::MutateParams& params);

Result<void> register_mutate_method(dispatch::MethodTableBuilder& table, MutateServices services);

}  // namespace tessarin::engine::workspace
