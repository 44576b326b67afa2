// The Cloud domain in the service graph. `cloud_service()` serves the Cloud
// family and the Cloud branch listing, routes calls aimed at the Cloud,
// starts Cloud chats for Mutate and deletes deleted chats' machines, and
// lists GitHub repositories through the edge. `cloud_runner_service()` runs
// only on a Cloud runner (an engine with a runner identity): the session
// checkout and the heartbeat.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::cloud {

graph::ServiceDecl cloud_service();
graph::ServiceDecl cloud_runner_service();

}  // namespace tessarin::engine::cloud
