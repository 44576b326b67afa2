#include "api/mutate/mutate_ops.hpp"

#include <algorithm>

#include "api/methods/call_route.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {

namespace {

using Op = MutateOp;
using K = PeerKey;
using S = RemoteScope;
using T = MutateTarget;
constexpr std::optional<RemoteScope> never = std::nullopt;
constexpr std::array<PeerKey, 3> by_chat = {K::ChatId, K::None, K::None};
constexpr std::array<PeerKey, 3> by_space = {K::SpaceId, K::None, K::None};
constexpr std::array<PeerKey, 3> by_device = {K::DeviceId, K::None, K::None};
constexpr std::array<PeerKey, 3> by_none = {K::None, K::None, K::None};
constexpr bool mesh = true;
constexpr bool agent = true;
constexpr bool no_agent = false;

constexpr std::array<MutateOpRow, mutate_op_count> rows = {{
    {Op::CreateChat, S::Drive, mesh, {K::DeviceId, K::SpaceId, K::ParentChatId}, OnPeer::Forward, agent, T::NewChat},
    {Op::CreateSpace, S::Workspace, false, by_device, OnPeer::Forward, no_agent, T::Space},
    {Op::RenameSpace, S::Drive, false, by_space, OnPeer::Forward, no_agent, T::Space},
    {Op::DeleteSpace, S::Admin, false, by_space, OnPeer::Forward, no_agent, T::Space},
    {Op::RenameChat, S::Drive, false, by_chat, OnPeer::Forward, agent, T::Chat},
    {Op::SetChatBranch, S::Drive, false, by_chat, OnPeer::Forward, no_agent, T::Chat},
    {Op::SetChatCwd, S::Workspace, false, by_chat, OnPeer::Forward, no_agent, T::Chat},
    {Op::SetChatActivity, never, false, by_chat, OnPeer::Refuse, no_agent, T::Chat},
    {Op::SetChatHost, never, false, by_chat, OnPeer::Refuse, no_agent, T::Chat},
    {Op::SetChatArchived, S::Drive, false, by_chat, OnPeer::Forward, agent, T::Chat},
    {Op::ChangeSidebarPin, S::Drive, false, by_none, OnPeer::Forward, no_agent, T::Sidebar},  // this device's sidebar
    {Op::SetChatConfig, S::Drive, false, by_chat, OnPeer::Forward, no_agent, T::Chat},
    {Op::DeleteChat, S::Admin, false, by_chat, OnPeer::Forward, no_agent, T::Chat},
    {Op::RenameDevice, S::Admin, false, by_device, OnPeer::RenameHost, no_agent, T::Device},
    {Op::RemoveDevice, S::Admin, false, by_device, OnPeer::RemoveHost, no_agent, T::Device},
    // The account's settings name no chat; one sent with a chatId is that
    // chat's computer's to apply.
    {Op::SetMesh, never, false, by_chat, OnPeer::Forward, no_agent, T::Settings},
    {Op::SetChatSnooze, S::Drive, false, by_chat, OnPeer::Forward, no_agent, T::Chat},
    {Op::SetSettleOnMerge, never, false, by_chat, OnPeer::Forward, no_agent, T::Settings},
    {Op::SetChatSettleOnMerge, S::Drive, false, by_chat, OnPeer::Forward, no_agent, T::Chat},
    {Op::SetSettleIdleDays, never, false, by_chat, OnPeer::Forward, no_agent, T::Settings},
    {Op::SetLimitResume, never, false, by_chat, OnPeer::Forward, no_agent, T::Settings},
    {Op::SetChatLimitResume, S::Drive, false, by_chat, OnPeer::Forward, no_agent, T::Chat},
    {Op::LinkChatPullRequest, S::Drive, false, by_chat, OnPeer::Forward, agent, T::Chat},
    {Op::UnlinkChatPullRequest, S::Drive, false, by_chat, OnPeer::Forward, agent, T::Chat},
    {Op::MarkChatSeen, S::Drive, false, by_chat, OnPeer::Forward, no_agent, T::Chat},
}};

constexpr bool rows_in_op_order() {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (static_cast<std::size_t>(rows[i].op) != i) return false;
  return true;
}
static_assert(rows_in_op_order(), "one row per op, in MutateParams's order");

// The enumeration's names, taken from the union's tags once.
struct OpNames {
  std::array<std::string_view, mutate_op_count> names{};
  std::array<std::int64_t, mutate_op_count> values{};
  json::EnumDesc desc{};

  OpNames() {
    const auto tags = json::type_of<MutateParams>().variants().variants;
    for (std::size_t i = 0; i < mutate_op_count; ++i) {
      names[i] = tags[i].wire;
      values[i] = static_cast<std::int64_t>(i);
    }
    desc = json::EnumDesc{names, values, sizeof(MutateOp), false};
  }
  OpNames(const OpNames&) = delete;
  OpNames& operator=(const OpNames&) = delete;
};

const OpNames& op_names() {
  static const OpNames names;
  return names;
}

}  // namespace

const json::EnumDesc& mutate_op_enum() noexcept { return op_names().desc; }

std::span<const MutateOpRow> mutate_op_rows() noexcept { return rows; }

const MutateOpRow& mutate_op_row(MutateOp op) noexcept { return rows[static_cast<std::size_t>(op)]; }

std::string_view mutate_op_name(MutateOp op) noexcept { return op_names().names[static_cast<std::size_t>(op)]; }

std::optional<MutateOp> find_mutate_op(std::string_view name) noexcept {
  const auto& names = op_names().names;
  auto it = std::ranges::find(names, name);
  if (it == names.end()) return std::nullopt;
  return static_cast<MutateOp>(it - names.begin());
}

const std::string* MutateRoute::text_of(PeerKey key) const noexcept {
  switch (key) {
    case PeerKey::ChatId: return chat_id ? &*chat_id : nullptr;
    case PeerKey::SpaceId: return space_id ? &*space_id : nullptr;
    case PeerKey::ParentChatId: return parent_chat_id ? &*parent_chat_id : nullptr;
    case PeerKey::DeviceId: return device_id();
    case PeerKey::None: break;
  }
  return nullptr;
}

MutateRoute read_mutate_route(const json::Value& params) { return read_route_record<MutateRoute>(params); }

}  // namespace tessarin::api
