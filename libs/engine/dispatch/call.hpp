// A call as the engine's gates carry it: the envelope made once by the
// outermost door the call came through (api/methods/call_envelope.hpp: the
// catalogue row, looked up there and nowhere else, the params exactly as
// they came, the route, and a Mutate's op, read at most once), with what
// the doors learnt of the caller. The window's transport door makes the
// envelope here; a paired device's door makes it below the engine and
// hands it on. Every gate in front of the arm takes the call.
//
// A plain value, owned by the call's task and moved from gate to gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/methods/call_envelope.hpp"
#include "api/replies/remote_access.hpp"
#include "base/json/value.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::engine::dispatch {

// The route record is the API library's, so that a paired device's scope
// check (below the engine) reads the same members the same way.
using api::CallRoute;
using api::CommandRoute;
using api::OriginRoute;
using api::read_route;
using api::RoutedOp;
using api::WorkCommand;

// The agent a call came from, as its session's credential names it: the
// chat whose agent holds the credential and that chat's sandbox.
struct AgentCaller {
  std::string chat_id;
  doc::SandboxMode sandbox = doc::SandboxMode::ReadOnly;
  friend bool operator==(const AgentCaller&, const AgentCaller&) = default;
};

// A paired device that made a call, with the scopes it held when it made
// it (one bit per scope number, as its door admitted it).
struct PairedCaller {
  std::uint8_t scopes = 0;
  constexpr bool holds(api::RemoteScope scope) const noexcept {
    return (scopes & (1u << static_cast<unsigned>(scope))) != 0;
  }
  friend bool operator==(const PairedCaller&, const PairedCaller&) = default;
};

struct Call : api::CallEnvelope {
  // Set on a paired device's door: the call runs on this engine or not at
  // all, never on another device.
  bool stays_here = false;
  // Set on the local door when the call came with an agent session's
  // credential (agent_door.hpp). The call is that chat's whatever its params
  // say: the dispatcher writes its `agentOrigin` (and a computer-use
  // `caller`) from here.
  std::optional<AgentCaller> agent{};
  // Set on a paired device's door (remote/scoped.hpp), whose scope check
  // has passed the call; the bound check reads the scopes.
  std::optional<PairedCaller> paired{};
};

// The call of `name` as the window's door makes it: one catalogue lookup,
// and one read of the route that copies only the members it reads.
Call make_call(std::string name, json::Value params);

}  // namespace tessarin::engine::dispatch
