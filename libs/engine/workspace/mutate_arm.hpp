// Mutate: reads the params, runs the operation, and answers {"ok": true},
// with "sidebarPreferences" after a sidebar change, once what it wrote to
// the registry is saved; a failed save takes its writes back and is the
// answer. A params value that does not read is bad params, with nothing
// changed.
#pragma once

#include "api/mutate/mutate_params.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/workspace/mutate_services.hpp"

namespace tessarin::engine::workspace {

// The operation's effect on the registry; the reply value on success.
Result<json::Value> apply_mutation(const MutateServices& services, const api::MutateParams& params);

// The same, answered once the registry writes it made are saved; when that
// save fails they are taken back and its error is the answer. What cannot
// be taken back (a deleted chat's document and design state, teardowns)
// happens only after the save.
rt::Awaitable<Result<json::Value>> apply_mutation_kept(std::shared_ptr<const MutateServices> services,
                                                       api::MutateParams params);

Result<void> register_mutate_method(dispatch::MethodTableBuilder& table, MutateServices services);

}  // namespace tessarin::engine::workspace
