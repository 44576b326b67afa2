// The WebRTC stack of the peer layer: GStreamer's webrtcbin (ICE through
// libnice, DTLS, SCTP data channels). GStreamer is initialised at the
// first peer, not at start-up. Its callbacks come on GStreamer's threads
// and only hand values to the runtime's primitives; closing a connection
// (which waits for GStreamer's threads) runs on the blocking pool.
#pragma once

#include <memory>

#include "engine/previews/webrtc_stack.hpp"

namespace tessarin::engine::previews {

std::shared_ptr<WebRtcStack> gstreamer_webrtc();

}  // namespace tessarin::engine::previews
