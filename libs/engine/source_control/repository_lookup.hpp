// GitHub's current name of a repository (owner/name as `nameWithOwner`
// spells it now), asked through gh's GraphQL call: how a checkout whose
// remote still names a repository by an older owner or name is matched to
// the name the window asks about.
//
// A free coroutine over the command runner; one gh run, dropped with it.
// The caller runs it as a fetch of the request cache, which shares it.
#pragma once

#include <string>

#include "base/runtime/task.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/gh_requests.hpp"

namespace tessarin::engine::source_control {

// The query text, as GitHub is sent it.
inline constexpr std::string_view repository_name_query =
    "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { nameWithOwner } }";

// The value at data.repository.nameWithOwner of a reply (null where a step
// is missing or not an object).
json::Value repository_name_of_reply(const json::Value& reply);

// The JSON value GitHub gives for `repository` ("owner/name"): normally a
// text, null when the reply holds none. UnsupportedRepository without a
// "/"; otherwise the failure kinds of a gh run.
rt::Awaitable<FetchResult> lookup_repository_name(CommandRunner& runner, std::string repository);

}  // namespace tessarin::engine::source_control
