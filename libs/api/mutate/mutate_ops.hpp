// The operations of `Mutate`, one row each in MutateParams's order: the
// scope a paired device needs for it, whether it starts work on the device
// it names (the mesh gate checks that device; a paired device's door keeps
// the work here), the members that find the paired computer it belongs
// to, and whether an agent session's credential may use it. Beside them MutateRoute, the members of a Mutate call that its door
// and its routing read. The op names are the union's tags: nothing outside
// this library compares them.
//
// Constant data and plain values; safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api/mutate/mutate_params.hpp"
#include "api/replies/remote_access.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::api {

// MutateParams's alternatives, in its order.
enum class MutateOp : std::uint8_t {
  CreateChat,
  CreateSpace,
  RenameSpace,
  DeleteSpace,
  RenameChat,
  SetChatBranch,
  SetChatCwd,
  SetChatActivity,
  SetChatHost,
  SetChatArchived,
  ChangeSidebarPin,
  SetChatConfig,
  DeleteChat,
  RenameDevice,
  RemoveDevice,
  SetMesh,
  SetChatSnooze,
  SetSettleOnMerge,
  SetChatSettleOnMerge,
  SetSettleIdleDays,
  SetLimitResume,
  SetChatLimitResume,
  LinkChatPullRequest,
  UnlinkChatPullRequest,
  MarkChatSeen,
};
inline constexpr std::size_t mutate_op_count = static_cast<std::size_t>(MutateOp::MarkChatSeen) + 1;
static_assert(mutate_op_count == std::variant_size_v<MutateParams::variant>);

// Read and written by MutateParams's tags.
const json::EnumDesc& mutate_op_enum() noexcept;
template <std::same_as<MutateOp> Self>
const json::EnumDesc& tessarin_json_enum(const Self*) {
  return mutate_op_enum();
}

// A member that may name the paired computer a call belongs to.
enum class PeerKey : std::uint8_t {
  None,
  ChatId,        // a chat the paired computer reported and the registry does not hold
  SpaceId,       // a space the paired computer reported
  ParentChatId,  // as ChatId, for the chat a new one forks from
  DeviceId,      // the paired computer itself
};

// What a call does once its key found a paired computer.
enum class OnPeer : std::uint8_t {
  Forward,     // runs there
  Refuse,      // "<op> isn't available for a session on a paired computer"
  RenameHost,  // renames this device's record of that computer
  RemoveHost,  // unpairs that computer
};

// What an op changes, which the engine's bound check judges against the
// caller: the chat it creates, the chat `chatId`, a space, a device, the
// account's settings or this device's sidebar.
enum class MutateTarget : std::uint8_t { NewChat, Chat, Space, Device, Settings, Sidebar };

struct MutateOpRow {
  MutateOp op;
  std::optional<RemoteScope> scope;  // none: no paired device may use it
  // Starts work on the device `deviceId` names, or on the Cloud with
  // `cloud`: the mesh gate checks that device, a paired device may do
  // neither.
  bool mesh = false;
  std::array<PeerKey, 3> keys{};  // tried in order, up to the first None
  OnPeer on_peer = OnPeer::Forward;
  // What the agents' MCP tools change (a chat they make, a chat's title,
  // archive and pull-request links); the user's settings and every other
  // chat, space or device change are the window's alone.
  bool agent = false;
  MutateTarget target = MutateTarget::Chat;
};

std::span<const MutateOpRow> mutate_op_rows() noexcept;
const MutateOpRow& mutate_op_row(MutateOp op) noexcept;
// The op's tag: "createChat", "renameChat", ...
std::string_view mutate_op_name(MutateOp op) noexcept;
// The op with that exact tag; none for any other text.
std::optional<MutateOp> find_mutate_op(std::string_view name) noexcept;
constexpr MutateOp mutate_op_of(const MutateParams& params) noexcept {
  return static_cast<MutateOp>(params.index());
}

// What a Mutate call's door and routing read, read as CallRoute is
// (call_route.hpp): a member of another type than the one read here is as
// if absent, and an op no row has reads as none.
struct MutateRoute {
  std::optional<MutateOp> op;
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> parent_chat_id;
  // `deviceId` counts as given whatever it holds (even null); only a text
  // names a device.
  std::optional<json::Value> device;
  std::optional<bool> cloud;

  const std::string* device_id() const noexcept {
    return device && device->is_string() ? &device->as_string() : nullptr;
  }
  // The text of `key`'s member; null when it is absent (or None).
  const std::string* text_of(PeerKey key) const noexcept;
};
TESSARIN_JSON_RECORD(MutateRoute, "MutateRoute",
  (op, "op", optional),
  (chat_id, "chatId", optional),
  (space_id, "spaceId", optional),
  (parent_chat_id, "parentChatId", optional),
  (device, "deviceId", nullable),
  (cloud, "cloud", optional));

MutateRoute read_mutate_route(const json::Value& params);

}  // namespace tessarin::api
