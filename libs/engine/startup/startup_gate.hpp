// The start-up RPC gate: the handler in front of the engine's RPC service
// for the whole life of the process. It answers `EngineInfo` and the
// sign-in methods at once, lets `EngineReady` wait for the assembly's
// outcome, and holds every other call until the RPC service is published
// (or answers it with the assembly's failure). While the engine is being
// assembled, a held call that an early service takes (a chat's transcript
// read from the document store) is answered by it instead.
//
// Shared by all connections; every call is independent and holds no lock
// while it waits.
#pragma once

#include <functional>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/replies/engine_info.hpp"
#include "base/runtime/once_cell.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/profile.hpp"
#include "engine/dispatch/call_handler.hpp"
#include "engine/dispatch/early_calls.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/voice_stop.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/lifetime/boot_status.hpp"

namespace tessarin::engine {

using RpcServiceSlot = rt::OnceCell<std::shared_ptr<dispatch::CallHandler>>;
// The voice sessions, bound by the voice service as the engine opens.
using VoiceStopLink = graph::LateLink<dispatch::VoiceStop>;
// The services that answer held calls while the engine is assembled, bound
// by them as the assembly opens them.
using EarlyCallsLink = dispatch::EarlyCallsSlot;

using api::EngineInfo;

struct StartupContext {
  EngineInfo info;
  std::shared_ptr<auth::Auth> auth;
  BootStatusReceiver boot;
  std::shared_ptr<RpcServiceSlot> service;
  // The sign-in calls that change the account end the voice sessions first.
  std::shared_ptr<VoiceStopLink> voice_stop{};
  // None or unbound: every held call waits for the RPC service.
  std::shared_ptr<EarlyCallsLink> early_calls{};
};

class StartupGate final : public dispatch::CallHandler {
public:
  explicit StartupGate(std::shared_ptr<const StartupContext> context);
  rt::Awaitable<dispatch::CallResult> handle_call(dispatch::Call call) override;

private:
  std::shared_ptr<const StartupContext> context_;
  std::shared_ptr<const dispatch::MethodTable> sign_in_;  // the sign-in arms
};

}  // namespace tessarin::engine
