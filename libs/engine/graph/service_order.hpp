// The order the declared services open in: each after every service that
// provides one of its needs; where needs do not decide, the order of the
// list, so the list says the open order (and its reverse the stop order)
// and the needs only guard it.
//
// Refused at start-up, with the names involved: a need or method need that
// no service provides and the start-up does not hand in, a handle provided
// twice, and services that need each other in a cycle.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::graph {

// Indexes into `decls`, in open order. `given`: the handles the start-up
// hands in before any service opens.
Result<std::vector<std::size_t>> open_order(std::span<const ServiceDecl> decls, std::span<const Handle> given);

}  // namespace tessarin::engine::graph
