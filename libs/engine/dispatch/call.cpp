/*
 * Wraps a new envelope as a call, its caller fields still unset.
 */
#include "engine/dispatch/call.hpp"

namespace tessarin::engine::dispatch {

Call make_call(std::string name, json::Value params) {
  return Call{api::make_envelope(std::move(name), std::move(params))};
}

}  // namespace tessarin::engine::dispatch
