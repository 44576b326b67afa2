// The known-checkout check of the change-request methods that name their
// checkout by a folder (`cwd`) instead of a workspace target: the folder
// must be the working folder of a chat hosted here, or a checkout of a
// space hosted here (`repos::authorize_checkout`). A folder not known at
// once is given 250 ms for the registry to learn it (a chat made just
// before the request) before it is refused.
//
// A coroutine on the runtime; it reads the host's chat and space lists
// through their watches and holds no lock across a wait.
#pragma once

#include <string>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/files/workspace_target.hpp"

namespace tessarin::engine::files {

// `cwd` back, or the bad-params error "cwd is not a known checkout on this
// device".
rt::Awaitable<Result<std::string>> ensure_known_checkout(const TargetContext& context, std::string cwd,
                                                        const rt::Clock& clock);

}  // namespace tessarin::engine::files
