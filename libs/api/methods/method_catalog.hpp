// The catalogue of RPC methods: for each name its family, routing, reply
// kind, relay deadline, start-up role, who besides this device may call it,
// whether an agent's credential may, mesh check, the paired computers' rows
// its watch merges, runner activity, traits and target, all read from
// method_list.inc.
//
// Pure constant data; every function is allocation-free and safe from any
// thread. A lookup is exact and case-sensitive on the whole name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessarin::api {

enum class Method : std::uint16_t {
#define ROW(name, ...) name,
#include "api/methods/method_list.inc"
#undef ROW
};

inline constexpr std::size_t method_count = 0
#define ROW(name, ...) +1
#include "api/methods/method_list.inc"
#undef ROW
    ;

// The engine domain that registers a method's arm, one per folder of
// libs/engine (family_name gives the folder's name).
enum class MethodFamily : std::uint8_t {
  AgentAccounts,
  AgentUpdates,
  Auth,
  Automations,
  ChatRooms,
  Cloud,
  ComputerUse,
  Credit,
  Design,
  Diffs,
  Dispatch,
  Dochost,
  Files,
  LocalImport,
  Notifications,
  Previews,
  RegistryRoom,
  RemoteAccess,
  RemotePeers,
  Repos,
  Search,
  Sessions,
  Simulators,
  SourceControl,
  Startup,
  Terminals,
  Updater,
  Uploads,
  Visuals,
  Voice,
  Workspace,
};
inline constexpr std::size_t family_count = static_cast<std::size_t>(MethodFamily::Workspace) + 1;

enum class Routing : std::uint8_t { Local, Routed };
enum class ReplyKind : std::uint8_t { Unary, Stream };
enum class RelayKind : std::uint8_t { None, Call, Stream, AcceptedStream };
enum class StartupRole : std::uint8_t { Held, AtOnce, WaitsReady, Managed };
enum class LocalOnly : std::uint8_t { None, RemoteAccess, Simulators, DesignBroker, ComputerUse };

// Who besides this device may call a method. The first six are the scope a
// paired device needs, in RemoteScope's order (api/replies/remote_access.hpp);
// Never: no paired device, though the user's other devices may through the
// device room; Here...: this device alone, every other device's door refuses
// it with that LocalOnly hook's text.
enum class RemoteUse : std::uint8_t {
  Observe,
  Drive,
  Review,
  Workspace,
  Terminal,
  Admin,
  Never,
  HereRemoteAccess,
  HereSimulators,
  HereDesignBroker,
  HereComputerUse,
};

constexpr bool paired_device_may_call(RemoteUse r) noexcept { return r < RemoteUse::Never; }
constexpr LocalOnly local_only_hook(RemoteUse r) noexcept {
  switch (r) {
    case RemoteUse::HereRemoteAccess: return LocalOnly::RemoteAccess;
    case RemoteUse::HereSimulators: return LocalOnly::Simulators;
    case RemoteUse::HereDesignBroker: return LocalOnly::DesignBroker;
    case RemoteUse::HereComputerUse: return LocalOnly::ComputerUse;
    default: return LocalOnly::None;
  }
}

// Whether a call made with an agent session's credential may reach a method
// (Mutate's ops have a column of their own, api/mutate/mutate_ops.hpp).
// Caller: it may, and the params' `caller` names the agent as the engine
// knows it (the credential's chat), whatever the call said.
enum class AgentUse : std::uint8_t { Allowed, Caller, WindowOnly };

constexpr bool agent_may_call(AgentUse a) noexcept { return a != AgentUse::WindowOnly; }

// CreateChat: Mutate, for the ops whose row says so (api/mutate/mutate_ops.hpp).
enum class MeshCheck : std::uint8_t { None, Always, SteerOrRun, CreateChat };
// The rows of paired computers that a watch's items take in.
enum class PeerRows : std::uint8_t { None, Devices, Spaces, Chats, Sessions };
enum class RunnerActivity : std::uint8_t { Work, Idle };

// What a call reaches (method_list.inc's `target` column). A row open to
// agents or paired devices names one; Unnamed is refused to both.
enum class TargetKind : std::uint8_t {
  Unnamed,
  Engine,
  Chat,
  ChatWork,
  Mutate,
  AutomationStart,
  AutomationOwn,
  Path,
  Attachment,
  ChatFolder,
  Caller,
};

enum MethodTrait : std::uint8_t {
  T_AccountChange = 1 << 0,
  T_AgentAccount = 1 << 1,
  T_LoginRelay = 1 << 2,
  T_Timed = 1 << 3,
  T_OpensWithOk = 1 << 4,
  T_Attaches = 1 << 5,
};

struct MethodInfo {
  std::string_view name;
  Method method;
  MethodFamily family;
  Routing routing;
  ReplyKind reply;
  RelayKind relay;
  std::uint16_t relay_deadline_s;  // Call relays only
  StartupRole startup;
  RemoteUse remote;
  LocalOnly local_only;  // read from `remote`
  AgentUse agent;
  MeshCheck mesh;
  PeerRows peer_rows;
  RunnerActivity activity;
  std::uint8_t traits;
  TargetKind target;

  constexpr bool routed() const noexcept { return routing == Routing::Routed; }
  constexpr bool stream() const noexcept { return reply == ReplyKind::Stream; }
  constexpr bool has(MethodTrait t) const noexcept { return (traits & t) != 0; }
};

// The row of `name`, or null when no method has that exact name.
const MethodInfo* find_method(std::string_view name) noexcept;
const MethodInfo& method_info(Method m) noexcept;
inline std::string_view method_name(Method m) noexcept { return method_info(m).name; }
// Every row, sorted by name.
std::span<const MethodInfo> all_methods() noexcept;

std::string_view family_name(MethodFamily f) noexcept;

// How a call of `method` travels to another device and how long a plain
// call waits there; methods outside the routed set get a plain call of 30 s.
constexpr RelayKind relay_kind(const MethodInfo& method) noexcept {
  return method.routed() ? method.relay : RelayKind::Call;
}
constexpr std::uint16_t relay_deadline_s(const MethodInfo& method) noexcept {
  return method.relay == RelayKind::Call ? method.relay_deadline_s : 30;
}
// The same by name; a name no method has gets a plain call of 30 s.
RelayKind relay_kind(std::string_view name) noexcept;
std::uint16_t relay_deadline_s(std::string_view name) noexcept;

// The local arms' own limit for the Timed methods.
inline constexpr std::uint16_t timed_arm_limit_s = 6;

// Whether a call of `method` counts as work for a Cloud runner's activity:
// its row's activity column says; a name no method has (null) counts.
constexpr bool counts_as_runner_activity(const MethodInfo* method) noexcept {
  return !method || method->activity == RunnerActivity::Work;
}

}  // namespace tessarin::api
