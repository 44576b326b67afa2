// The local import's declaration in the service graph: the arms that bring
// the local profile's work into a synced account (status, import), over
// the account's document store, registry, journals and uploads. A local
// engine answers none of them. Its open step adds the uploads folder of an
// earlier import to the upload store's readable roots.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::local_import {

graph::ServiceDecl local_import_service();

}  // namespace tessarin::engine::local_import
