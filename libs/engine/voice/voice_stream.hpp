// The owner's event stream of a voice session: one JSON item per event of
// the session's queue, ending when the queue closes. Dropping the stream
// (its end, a cancelled call, a closed connection) stops the session.
//
// Consumed by the one task that serves the call.
#pragma once

#include <memory>

#include "api/voice/voice_events.hpp"
#include "base/runtime/channel.hpp"
#include "engine/voice/voice_hub.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::voice {

rpc::ReplyStreamPtr make_voice_stream(std::shared_ptr<VoiceHub> hub, api::VoiceLease lease,
                                      rt::Receiver<api::VoiceEvent> events);

}  // namespace tessarin::engine::voice
