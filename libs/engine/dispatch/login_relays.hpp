// The browser side of agent sign-ins that run on another device. A
// sign-in call forwarded to that device may leave a loopback callback
// listener running here (or stop one); the dispatcher hands every
// forwarded sign-in call's outcome to this hook before answering.
//
// Shared by all calls; implementations do their own locking.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/methods/method_catalog.hpp"
#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dispatch {

// One more call to the device the sign-in runs on (the cancel that follows
// a relay that could not start).
using DeviceCall = std::function<rt::Awaitable<CallResult>(const api::MethodInfo& method, json::Value params)>;

class LoginRelays {
public:
  virtual ~LoginRelays() = default;
  // `login_id`: the "loginId" the call's own params named, if any. Gives
  // the outcome the caller sees.
  virtual rt::Awaitable<CallResult> after_forward(const api::MethodInfo& method, std::optional<std::string> login_id,
                                                  std::string target_device, CallResult outcome,
                                                  DeviceCall call_device) = 0;
  // Ends every relay and waits for its tasks (at the engine's stop).
  virtual rt::Awaitable<void> stop() = 0;
};

}  // namespace tessarin::engine::dispatch
