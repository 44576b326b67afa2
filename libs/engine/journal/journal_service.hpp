// The run journals' declaration in the service graph: opens the "journals"
// folder and provides `journal::RunJournals`.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::journal {

graph::ServiceDecl journal_service();

}  // namespace tessarin::engine::journal
