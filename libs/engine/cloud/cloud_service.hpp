// The Cloud domain in the service graph. `cloud_service()` serves the Cloud
// family and the Cloud branch listing, routes calls aimed at the Cloud,
// starts Cloud chats for Mutate and deletes deleted chats' machines, and
// lists GitHub repositories through the edge. `cloud_account_service()`
// gives it the signed-in account (organisation and access token) from what
// the sign-in provides. A Cloud runner's service is the assembly's
// (core/cloud_services.hpp): it needs the runner identity.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::cloud {

graph::ServiceDecl cloud_account_service();
graph::ServiceDecl cloud_service();

}  // namespace tessarin::engine::cloud
