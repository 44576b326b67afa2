// The Cloud's services that need the sign-in state, which the Cloud domain
// sits below: `cloud_account_service()` gives the Cloud the signed-in
// account (organisation and access token); `cloud_runner_service()` runs
// only on a Cloud runner (an engine with a runner identity): the session
// checkout and the heartbeat.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine {

graph::ServiceDecl cloud_account_service();
graph::ServiceDecl cloud_runner_service();

}  // namespace tessarin::engine
