// The voice domain's declaration in the service graph: the engine's one
// `VoiceHub` over the registry, the session table and the chat documents,
// the voice family's handler, and the stop of every session at the
// engine's stop.
#pragma once

#include <memory>

#include "base/env/environment.hpp"
#include "engine/graph/service_decl.hpp"
#include "engine/voice/voice_chats.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::engine::dochost {
class DocHost;
}
namespace tessarin::engine::sessions {
class Sessions;
}
namespace tessarin::engine::workspace {
class WorkspaceHost;
}
namespace tessarin::harness {
class HarnessRegistry;
}

namespace tessarin::engine::voice {

graph::ServiceDecl voice_service();

// The engine's implementation of what the voice session uses.
std::shared_ptr<VoiceChats> engine_voice_chats(rt::Executor executor, env::Environment env, std::string device_id,
                                               std::shared_ptr<workspace::WorkspaceHost> registry,
                                               std::shared_ptr<sessions::Sessions> sessions,
                                               std::shared_ptr<dochost::DocHost> docs,
                                               std::shared_ptr<harness::HarnessRegistry> harnesses,
                                               harness::executable::ExecutableCachePtr executables);

// Ends the realtime runtimes of the engine's VoiceChats (its stop).
rt::Awaitable<void> stop_voice_runtimes(VoiceChats& chats);

}  // namespace tessarin::engine::voice
