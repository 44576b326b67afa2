// The dispatcher's hook for agent sign-ins forwarded to another device:
// the relay of login_relay.hpp behind the dispatcher's view. Only plain
// JSON replies are read; anything else passes as it came.
#pragma once

#include <memory>

#include "engine/dispatch/login_relays.hpp"
#include "engine/remote_peers/login_relay.hpp"

namespace tessarin::engine::remote_peers {

class SignInRelays final : public dispatch::LoginRelays {
public:
  SignInRelays(rt::Executor executor, std::shared_ptr<DeviceStreams> streams, const rt::Clock& clock)
      : relay_(std::move(executor), std::move(streams), clock) {}

  rt::Awaitable<dispatch::CallResult> after_forward(const api::MethodInfo& method, std::optional<std::string> login_id,
                                                    std::string target_device, dispatch::CallResult outcome,
                                                    dispatch::DeviceCall call_device) override;

  SignInRelay& relay() noexcept { return relay_; }
  rt::Awaitable<void> stop() override { return relay_.stop_all(); }

private:
  SignInRelay relay_;
};

}  // namespace tessarin::engine::remote_peers
