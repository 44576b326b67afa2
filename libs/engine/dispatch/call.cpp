#include "engine/dispatch/call.hpp"

namespace tessarin::engine::dispatch {

Call make_call(std::string name, json::Value params) {
  const auto* method = api::find_method(name);
  auto route = read_route(params);
  return Call{std::move(name), method, std::move(params), std::move(route)};
}

}  // namespace tessarin::engine::dispatch
