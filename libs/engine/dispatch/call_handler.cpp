#include "engine/dispatch/call_handler.hpp"

namespace tessarin::engine::dispatch {

rt::Awaitable<CallResult> CallHandler::handle_request(std::string method, json::Value params) {
  return handle_call(make_call(std::move(method), std::move(params)));
}

rt::Awaitable<CallResult> CallHandler::handle_scoped_request(std::uint8_t scopes, std::string method,
                                                            json::Value params) {
  auto call = make_call(std::move(method), std::move(params));
  call.paired = PairedCaller{scopes};
  return handle_call(std::move(call));
}

}  // namespace tessarin::engine::dispatch
