// The steps that run before a call's arm: completing the call, the mesh
// gate, and where a call runs. Pure functions over the call's route (the
// typed members of its envelope) and the registry and paired-host views;
// only the agent origin's stamp writes to the params.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/dispatch/call.hpp"
#include "engine/dispatch/views.hpp"

namespace tessarin::engine::dispatch {

// For a routed method whose params have no `targetDeviceId` member at all
// and a text `chatId`: the paired computer that hosts the chat, when the
// mirror knows it and the registry has no row for it.
std::optional<std::string> fill_target_device(const CallRoute& route, const RegistryView* registry,
                                              const RemotePeers* peers);

// Sets `agentOrigin.deviceId` to this device when `agentOrigin` is an
// object whose `deviceId` is not a text, in the params (which the arm and
// another device read) and in the route alike. A call that came with an
// agent's credential (`call.agent`) is that agent's whatever it said: its
// `agentOrigin` becomes {chatId, deviceId} of the credential's chat on this
// device, and on a `Caller` row its `caller` becomes that chat's id.
void stamp_agent_origin(Call& call, std::string_view this_device);

// The mesh rule's refusal text when an agent on one device starts work on
// another that the user's mesh settings do not allow; none otherwise.
std::optional<std::string> check_mesh_gate(const api::MethodInfo& method, const CallRoute& route,
                                           const RegistryView* registry, const RemotePeers* peers);

// A Cloud machine's id: longer than five characters and beginning "cloud-".
bool is_cloud_machine(std::string_view device_id) noexcept;

// The device a routed call is to run on, when it is not this one: the text
// `targetDeviceId` that differs from this device.
std::optional<std::string> routed_target(const CallRoute& route, std::string_view this_device);

}  // namespace tessarin::engine::dispatch
