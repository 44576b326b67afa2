// The Cloud's service that needs the sign-in state itself, which the Cloud
// domain sits below: `cloud_runner_service()` runs only on a Cloud runner
// (an engine with a runner identity): the session checkout and the
// heartbeat.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine {

graph::ServiceDecl cloud_runner_service();

}  // namespace tessarin::engine
