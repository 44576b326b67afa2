// The published visuals domain: the `PublishVisual` method.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::visuals {

graph::ServiceDecl visuals_service();

}  // namespace tessarin::engine::visuals
