// What a paired device's door hands a call it let in to: the envelope the
// door made (api/methods/call_envelope.hpp), with the scopes the device held
// when it made the call (one bit per scope number), by which the engine
// bounds what the call reaches. The engine's gates implement it beside
// rpc::RpcHandler, so the call is looked up and read once, at the door.
//
// Shared by every session and call, as rpc::RpcHandler is.
#pragma once

#include <cstdint>

#include "api/methods/call_envelope.hpp"
#include "rpc/handler.hpp"

namespace tessarin::remote {

class PairedCallHandler {
public:
  virtual ~PairedCallHandler() = default;
  virtual rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_paired_call(std::uint8_t scopes,
                                                                          api::CallEnvelope call) = 0;
};

}  // namespace tessarin::remote
