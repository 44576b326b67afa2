#include "engine/dispatch/call_handler.hpp"

namespace tessarin::engine::dispatch {

rt::Awaitable<CallResult> CallHandler::handle_request(std::string method, json::Value params) {
  return handle_call(make_call(std::move(method), std::move(params)));
}

}  // namespace tessarin::engine::dispatch
