// Scope sets of the remote link: written once each in ascending scope
// order, read in any order with repeats merged.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "api/replies/remote_access.hpp"

namespace tessarin::remote {

using api::RemoteScope;

// Sorted ascending, each scope once.
std::vector<RemoteScope> normalize_scopes(std::vector<RemoteScope> scopes);
// "observe, drive": the names in ascending order, as the audit log shows them.
std::string scope_names(const std::vector<RemoteScope>& scopes);

}  // namespace tessarin::remote
