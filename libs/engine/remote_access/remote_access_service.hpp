// Remote access's declaration in the service graph: provides
// `RemoteAccess` (the settings, the Direct Link, the remote host), answers
// the remote-access family, starts the Direct Link once the paired
// devices' door exists and stops it first at shutdown.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::remote_access {

graph::ServiceDecl remote_access_service();

}  // namespace tessarin::engine::remote_access
