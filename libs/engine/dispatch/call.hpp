// A call's envelope, made once where the transport hands the call to the
// engine: the method's catalogue row (looked up there and nowhere else), the
// params exactly as they came, and the route, the members of the params that
// decide where the call runs and whether an agent may start it, read once
// through the codec. Every gate in front of the arm takes the envelope.
//
// A plain value, owned by the call's task and moved from gate to gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/methods/method_catalog.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::engine::dispatch {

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

// The Mutate operation that routing looks at; any other reads as none.
enum class RoutedOp : std::uint8_t { CreateChat };
TESSARIN_JSON_ENUM(RoutedOp, (CreateChat, "createChat"));

// What routing reads of a call's params. Routing refuses no call for its
// params (the arm does that): a member of another type than the one read
// here is as if absent, and a params value that is not an object has none.
struct CallRoute {
  // `targetDeviceId` counts as given whatever it holds (even null); only a
  // text names a device.
  std::optional<json::Value> target;
  std::optional<std::string> chat_id;
  std::optional<OriginRoute> agent_origin;
  std::optional<CommandRoute> command;
  // Mutate's operation, the device a new chat is to live on, and whether
  // it goes to the Cloud instead.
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

struct Call {
  std::string name;  // as the frame gave it
  // The catalogue row; null for a name that no method has, which travels
  // the gates like any other call and is answered "unknown method" at the
  // end (or held, or refused, as the gates before decide).
  const api::MethodInfo* method = nullptr;
  json::Value params;  // null when the frame gave none
  CallRoute route;
  // Set on a paired device's door: the call runs on this engine or not at
  // all, never on another device.
  bool stays_here = false;
};

// The envelope of a call of `name`: one catalogue lookup, and one read of
// the route that copies only the members it reads.
Call make_call(std::string name, json::Value params);

// The route of `params`, as make_call reads it.
CallRoute read_route(const json::Value& params);

}  // namespace tessarin::engine::dispatch
