// What the gates in front of a method's arm read of a call's params: the
// members that decide where the call runs, whether an agent may start it and
// whether a paired device may make it. Read once through the codec as the
// call comes in (the engine's envelope, a paired device's scope check),
// copying only those members; a member of another type than the one read
// here is as if absent, so that no gate refuses a call for its params (the
// arm does that).
//
// Plain values; the readers are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::api {

// `agentOrigin`: the agent that started the call, and its device.
struct OriginRoute {
  std::optional<std::string> device_id;
};
TESSARIN_JSON_RECORD(OriginRoute, "OriginRoute", (device_id, "deviceId", optional));

// The command kinds that start agent work; any other kind reads as none.
enum class WorkCommand : std::uint8_t { Run, Steer };
TESSARIN_JSON_ENUM(WorkCommand, (Run, "run"), (Steer, "steer"));

// `command` of a QueueCommand call: only its kind decides anything here.
struct CommandRoute {
  std::optional<WorkCommand> kind;
};
TESSARIN_JSON_RECORD(CommandRoute, "CommandRoute", (kind, "kind", optional));

// The Mutate operations whose row has a mesh check (api/mutate/mutate_ops.hpp);
// any other reads as none. The whole operation is MutateRoute's.
enum class RoutedOp : std::uint8_t { CreateChat };
TESSARIN_JSON_ENUM(RoutedOp, (CreateChat, "createChat"));

struct CallRoute {
  // `targetDeviceId` counts as given whatever it holds (even null); only a
  // text names a device.
  std::optional<json::Value> target;
  std::optional<std::string> chat_id;
  std::optional<OriginRoute> agent_origin;
  std::optional<CommandRoute> command;
  // Mutate's operation when the mesh gate looks at it, the device a new
  // chat is to live on, and whether it goes to the Cloud instead.
  std::optional<RoutedOp> op;
  std::optional<std::string> device_id;
  std::optional<bool> cloud;

  const std::string* target_device_id() const noexcept {
    return target && target->is_string() ? &target->as_string() : nullptr;
  }
};
TESSARIN_JSON_RECORD(CallRoute, "CallRoute",
  (target, "targetDeviceId", nullable),
  (chat_id, "chatId", optional),
  (agent_origin, "agentOrigin", optional),
  (command, "command", optional),
  (op, "op", optional),
  (device_id, "deviceId", optional),
  (cloud, "cloud", optional));

// The route of `params`; empty when they are not an object.
CallRoute read_route(const json::Value& params);

// The members of `params` that `record` reads, each only when it has the
// type its field reads (records keep only their own members, of their
// types): what a route record is read from. An empty object when `params`
// is not one.
json::Value route_members(const json::Value& params, const json::RecordDesc& record);

// A route record (every member optional) read from those members, which
// all have the type their field reads, so the read succeeds.
template <class T>
T read_route_record(const json::Value& params) {
  auto members = route_members(params, json::type_of<T>().record());
  if (members.as_object().empty()) return T{};
  auto route = json::read<T>(std::move(members));
  return route ? std::move(*route) : T{};
}

}  // namespace tessarin::api
