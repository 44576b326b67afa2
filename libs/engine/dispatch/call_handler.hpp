// The handler every gate of the engine's call path implements: the managed
// lifetime, the start-up gate, the hooks of the other devices' doors and the
// RPC service itself. Whichever of them the transport holds makes the call's
// envelope (the one catalogue lookup) as the call comes in, unless a paired
// device's door below made it already and hands it over; each then hands
// the call to the next through handle_call.
//
// Shared by every connection and call, as rpc::RpcHandler says; a call is
// one coroutine and its envelope is its own.
#pragma once

#include "engine/dispatch/call.hpp"
#include "engine/dispatch/method_table.hpp"
#include "remote/paired_calls.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

class CallHandler : public rpc::RpcHandler, public remote::PairedCallHandler {
public:
  // The door from the transport: the envelope is made at once, and nothing
  // else runs until the returned operation is first resumed.
  rt::Awaitable<CallResult> handle_request(std::string method, json::Value params) final;
  // A paired device's call, whose envelope its door made: the call carries
  // the scopes the device held.
  rt::Awaitable<CallResult> handle_paired_call(std::uint8_t scopes, api::CallEnvelope call) final;

  virtual rt::Awaitable<CallResult> handle_call(Call call) = 0;
};

}  // namespace tessarin::engine::dispatch
