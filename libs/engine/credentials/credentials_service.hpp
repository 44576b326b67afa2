// The credentials service's declaration in the service graph: on an engine
// that manages credentials from the vault (a Cloud runner, whose sign-in
// provides `dispatch::VaultAccess`) it builds `Credentials` and provides
// what the other domains reach it through: the clone's credential step
// (`repos::CloneCredentials`), the engine's own GitHub listing
// (`source_control::GithubListing`), the runner checkout's sync
// (`dispatch::CredentialSync`) and the session runtime's credential source
// (`sessions::CredentialSource`). Elsewhere it provides nothing.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::credentials {

graph::ServiceDecl credentials_service();

}  // namespace tessarin::engine::credentials
