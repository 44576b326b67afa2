// The design domain's declaration: it makes the one broker and page table
// of the engine and registers the design and HTML page methods. It starts
// no task and has nothing to stop: a request lives only while its caller
// waits, a watcher's subscription only while its stream is open.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::design {

graph::ServiceDecl design_service();

}  // namespace tessarin::engine::design
