// The WebRTC stack of the peer layer: GStreamer's webrtcbin (ICE through
// libnice, DTLS, SCTP data channels). GStreamer is initialised at the
// first peer, not at start-up. Its callbacks come on GStreamer's threads
// and only hand values to the runtime's primitives; closing a connection
// (which waits for GStreamer's threads) runs on the blocking pool.
#pragma once

#include <memory>

#include "base/runtime/clock.hpp"
#include "engine/previews/webrtc_stack.hpp"

namespace tessarin::engine::previews {

// `clock` paces the send and close waits; it outlives the stack.
std::shared_ptr<WebRtcStack> gstreamer_webrtc(const rt::Clock& clock);

}  // namespace tessarin::engine::previews
