// The eight voice calls, one arm each: the envelope naming the hosting
// device, then the call's own payload.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/voice/voice_hub.hpp"

namespace tessarin::engine::voice {

Result<void> register_voice_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<VoiceHub> hub);

}  // namespace tessarin::engine::voice
