/*
 * Both doors are plain functions, not coroutines, so the Call is built before they return and only
 * the awaitable of handle_call is left to run.
 */
#include "engine/dispatch/call_handler.hpp"

namespace tessarin::engine::dispatch {

rt::Awaitable<CallResult> CallHandler::handle_request(std::string method, json::Value params) {
  return handle_call(make_call(std::move(method), std::move(params)));
}

rt::Awaitable<CallResult> CallHandler::handle_paired_call(std::uint8_t scopes, api::CallEnvelope envelope) {
  Call call{std::move(envelope)};
  call.paired = PairedCaller{scopes};
  return handle_call(std::move(call));
}

}  // namespace tessarin::engine::dispatch
