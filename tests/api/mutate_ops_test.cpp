// The table of Mutate's operations: one row per alternative of MutateParams
// in its order, each with the scope a paired device needs, its mesh check and
// the members that find the paired computer it belongs to; the op names are
// the union's tags; and MutateRoute, what the door and the routing read of a
// Mutate call, leaving out every member of another type.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "api/methods/call_route.hpp"
#include "api/mutate/mutate_ops.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::api {
namespace {

using K = PeerKey;
using S = RemoteScope;

struct Expected {
  std::optional<RemoteScope> scope;
  std::vector<PeerKey> keys;
  OnPeer on_peer = OnPeer::Forward;
};

TEST(MutateOps, EveryOpHasItsScopeAndTheKeysItsComputerIsFoundBy) {
  const std::vector<PeerKey> chat = {K::ChatId};
  const std::map<std::string_view, Expected> expected = {
      {"createChat", {S::Drive, {K::DeviceId, K::SpaceId, K::ParentChatId}}},
      {"createSpace", {S::Workspace, {K::DeviceId}}},
      {"renameSpace", {S::Drive, {K::SpaceId}}},
      {"deleteSpace", {S::Admin, {K::SpaceId}}},
      {"renameChat", {S::Drive, chat}},
      {"setChatBranch", {S::Drive, chat}},
      {"setChatCwd", {S::Workspace, chat}},
      {"setChatActivity", {std::nullopt, chat, OnPeer::Refuse}},
      {"setChatHost", {std::nullopt, chat, OnPeer::Refuse}},
      {"setChatArchived", {S::Drive, chat}},
      {"changeSidebarPin", {S::Drive, {}}},
      {"setChatConfig", {S::Drive, chat}},
      {"deleteChat", {S::Admin, chat}},
      {"renameDevice", {S::Admin, {K::DeviceId}, OnPeer::RenameHost}},
      {"removeDevice", {S::Admin, {K::DeviceId}, OnPeer::RemoveHost}},
      {"setMesh", {std::nullopt, chat}},
      {"setChatSnooze", {S::Drive, chat}},
      {"setSettleOnMerge", {std::nullopt, chat}},
      {"setChatSettleOnMerge", {S::Drive, chat}},
      {"setSettleIdleDays", {std::nullopt, chat}},
      {"setLimitResume", {std::nullopt, chat}},
      {"setChatLimitResume", {S::Drive, chat}},
      {"linkChatPullRequest", {S::Drive, chat}},
      {"unlinkChatPullRequest", {S::Drive, chat}},
      {"markChatSeen", {S::Drive, chat}},
  };
  const auto tags = json::type_of<MutateParams>().variants().variants;
  ASSERT_EQ(mutate_op_rows().size(), tags.size());
  ASSERT_EQ(expected.size(), tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto& row = mutate_op_rows()[i];
    const auto name = mutate_op_name(row.op);
    SCOPED_TRACE(std::string(name));
    // The row of the union's i-th alternative, named by its tag, found by it
    // and read and written as it.
    EXPECT_EQ(static_cast<std::size_t>(row.op), i);
    EXPECT_EQ(&mutate_op_row(row.op), &row);
    EXPECT_EQ(name, tags[i].wire);
    EXPECT_EQ(find_mutate_op(name), row.op);
    EXPECT_EQ(json::write(json::to_value(row.op)), "\"" + std::string(name) + "\"");
    EXPECT_EQ(json::read<MutateOp>(json::Value(std::string(name))), row.op);

    const auto& want = expected.at(name);
    EXPECT_EQ(row.scope, want.scope);
    EXPECT_EQ(row.on_peer, want.on_peer);
    std::vector<PeerKey> keys;
    bool ended = false;
    for (auto key : row.keys) {
      if (key == K::None) ended = true;
      else if (ended) ADD_FAILURE() << "a key after None is never tried";
      else keys.push_back(key);
    }
    EXPECT_EQ(keys, want.keys);
    // Only an op that is forwarded may go without a key (it then always
    // runs here); every other way of answering needs the computer found.
    if (row.on_peer != OnPeer::Forward) EXPECT_FALSE(keys.empty());
  }
  for (std::string_view near : {"CreateChat", "createchat", "createChat ", "", "dropTables"})
    EXPECT_EQ(find_mutate_op(near), std::nullopt) << near;
}

// The mesh gate reads the op of the call's route, which names only the ops
// whose row has a mesh check.
TEST(MutateOps, TheMeshCheckedOpsAreThoseTheCallRouteReads) {
  std::vector<std::string_view> meshed;
  for (const auto& row : mutate_op_rows())
    if (row.mesh) meshed.push_back(mutate_op_name(row.op));
  const auto& routed = json::type_of<RoutedOp>().enumeration().names;
  EXPECT_EQ(meshed, std::vector<std::string_view>(routed.begin(), routed.end()));
  EXPECT_EQ(meshed, std::vector<std::string_view>{"createChat"});
}

// An agent's credential may make, rename and archive chats and link their
// pull requests (what the MCP tools send); a chat's folder, host, settings
// and sandbox, spaces, devices and the account's settings stay the window's.
TEST(MutateOps, AnAgentMayUseOnlyTheOpsItsToolsSend) {
  std::set<std::string_view> agent_ops;
  for (const auto& row : mutate_op_rows())
    if (row.agent) agent_ops.insert(mutate_op_name(row.op));
  EXPECT_EQ(agent_ops, (std::set<std::string_view>{"createChat", "renameChat", "setChatArchived",
                                                   "linkChatPullRequest", "unlinkChatPullRequest"}));
  for (std::string_view window : {"setChatConfig", "setChatCwd", "setMesh", "deleteSpace", "removeDevice"})
    EXPECT_FALSE(mutate_op_row(*find_mutate_op(window)).agent) << window;
}

TEST(MutateRoute, HoldsTheMembersItsGatesReadAndNothingOfAnotherType) {
  struct Case {
    std::string params;
    std::string route;  // as the codec writes it
  };
  for (const auto& c : std::vector<Case>{
           {"null", "{}"},
           {"[\"createChat\",\"c1\"]", "{}"},
           {R"({"op":"renameChat","chatId":"c1","title":"a long title"})", R"({"op":"renameChat","chatId":"c1"})"},
           {R"({"op":"createChat","chatId":"n","spaceId":"s","parentChatId":"p","deviceId":"d","cloud":true,"config":{}})",
            R"({"op":"createChat","chatId":"n","spaceId":"s","parentChatId":"p","deviceId":"d","cloud":true})"},
           // An op no row has, or one of another type, reads as none.
           {R"({"op":"dropTables","chatId":"c1"})", R"({"chatId":"c1"})"},
           {R"({"op":"CreateChat"})", "{}"},
           {R"({"op":7})", "{}"},
           {R"({"op":{"createChat":null}})", "{}"},
           // A device given counts whatever it holds; only a text names one.
           {R"({"op":"createChat","deviceId":null})", R"({"op":"createChat","deviceId":null})"},
           {R"({"op":"createChat","deviceId":5})", R"({"op":"createChat","deviceId":5})"},
           {R"({"chatId":7,"spaceId":false,"parentChatId":[],"cloud":"true"})", "{}"},
       }) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(json::write(read_mutate_route(json::parse(c.params).value())), c.route);
  }
  auto route = read_mutate_route(json::parse(R"({"op":"createChat","chatId":"n","deviceId":5})").value());
  EXPECT_EQ(route.device_id(), nullptr);
  EXPECT_EQ(route.text_of(K::DeviceId), nullptr);
  EXPECT_EQ(*route.text_of(K::ChatId), "n");
  EXPECT_EQ(route.text_of(K::SpaceId), nullptr);
  EXPECT_EQ(route.text_of(K::None), nullptr);
  route = read_mutate_route(json::parse(R"({"spaceId":"s","parentChatId":"p","deviceId":"d"})").value());
  EXPECT_EQ(*route.text_of(K::SpaceId), "s");
  EXPECT_EQ(*route.text_of(K::ParentChatId), "p");
  EXPECT_EQ(*route.text_of(K::DeviceId), "d");
}

}  // namespace
}  // namespace tessarin::api
