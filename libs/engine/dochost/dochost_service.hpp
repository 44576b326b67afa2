// The chat document host's declaration in the service graph: opens
// `dochost::DocHost` over the document store, with the registry replica
// and the upload resolver, and provides the links the session runtime, the
// command handler and the checkout diffs, built above it, bind themselves
// into. Registers the transcript, focus, queue, fork and relay arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::dochost {

graph::ServiceDecl dochost_service();
// The chats' transcripts read from the document store while the rest of
// the engine is assembled (early_transcripts.hpp), handed over to the host
// once it serves.
graph::ServiceDecl early_transcripts_service();

}  // namespace tessarin::engine::dochost
