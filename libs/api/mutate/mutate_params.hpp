// The params of `Mutate`: one change to the account-wide registry, a union
// tagged by "op" with one record per operation (chats, spaces, devices, the
// sidebar, preferences and pull-request links). A chat's agent configuration
// is `doc::ChatConfig` and a sidebar change `registry::SidebarPinChange`, read
// with their own declarations.
//
// Reading judges shapes only: that a chat, space or device exists, or which
// values a setting takes, is the workspace host's to decide. Keys a variant
// does not have are skipped; times are milliseconds since the Unix epoch.
// The variants' declared names are wire behaviour: the array form's errors
// print them ("struct variant MutateParams::RenameChat with 2 elements").
//
// Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "doc/records/run_request.hpp"
#include "doc/registry/sidebar.hpp"

namespace tessarin::api {

using doc::ChatConfig;
using registry::SidebarPinChange;

struct CreateChat {
  std::string chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> device_id;  // the hosting device
  std::optional<ChatConfig> config;
  std::optional<std::string> branch;
  std::optional<std::string> cwd;
  std::optional<std::string> parent_chat_id;
  bool cloud = false;  // runs on a cloud machine rather than a user's device
  // The new chat's title, as a renameChat right after would give it. By key
  // only: the array form keeps its eight elements.
  std::optional<std::string> title;
  friend bool operator==(const CreateChat&, const CreateChat&) = default;
};
TESSARIN_JSON_RECORD(CreateChat, "CreateChat",
  (chat_id, "chatId", required),
  (space_id, "spaceId", default_absent),
  (device_id, "deviceId", default_absent),
  (config, "config", default_absent),
  (branch, "branch", default_absent),
  (cwd, "cwd", default_absent),
  (parent_chat_id, "parentChatId", default_absent),
  (cloud, "cloud", defaulted),
  (title, "title", default_absent, keyed_only));

struct CreateSpace {
  std::string space_id;
  std::string device_id;  // the device that holds the folder
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<std::string> github_repo;
  friend bool operator==(const CreateSpace&, const CreateSpace&) = default;
};
TESSARIN_JSON_RECORD(CreateSpace, "CreateSpace",
  (space_id, "spaceId", required),
  (device_id, "deviceId", required),
  (path, "path", required),
  (name, "name", default_absent),
  (git_detected, "gitDetected", defaulted),
  (github_repo, "githubRepo", default_absent));

struct RenameSpace {
  std::string space_id;
  std::optional<std::string> name;  // absent: the space has no name
  friend bool operator==(const RenameSpace&, const RenameSpace&) = default;
};
TESSARIN_JSON_RECORD(RenameSpace, "RenameSpace",
  (space_id, "spaceId", required),
  (name, "name", default_absent));

struct DeleteSpace {
  std::string space_id;
  friend bool operator==(const DeleteSpace&, const DeleteSpace&) = default;
};
TESSARIN_JSON_RECORD(DeleteSpace, "DeleteSpace", (space_id, "spaceId", required));

struct RenameChat {
  std::string chat_id;
  std::string title;
  friend bool operator==(const RenameChat&, const RenameChat&) = default;
};
TESSARIN_JSON_RECORD(RenameChat, "RenameChat",
  (chat_id, "chatId", required),
  (title, "title", required));

struct SetChatBranch {
  std::string chat_id;
  std::string branch;
  friend bool operator==(const SetChatBranch&, const SetChatBranch&) = default;
};
TESSARIN_JSON_RECORD(SetChatBranch, "SetChatBranch",
  (chat_id, "chatId", required),
  (branch, "branch", required));

struct SetChatCwd {
  std::string chat_id;
  std::string cwd;
  friend bool operator==(const SetChatCwd&, const SetChatCwd&) = default;
};
TESSARIN_JSON_RECORD(SetChatCwd, "SetChatCwd",
  (chat_id, "chatId", required),
  (cwd, "cwd", required));

struct SetChatActivity {
  std::string chat_id;
  std::optional<std::int64_t> last_message_at;
  std::optional<std::int64_t> created_at;
  friend bool operator==(const SetChatActivity&, const SetChatActivity&) = default;
};
TESSARIN_JSON_RECORD(SetChatActivity, "SetChatActivity",
  (chat_id, "chatId", required),
  (last_message_at, "lastMessageAt", default_absent),
  (created_at, "createdAt", default_absent));

struct SetChatHost {
  std::string chat_id;
  std::string device_id;
  friend bool operator==(const SetChatHost&, const SetChatHost&) = default;
};
TESSARIN_JSON_RECORD(SetChatHost, "SetChatHost",
  (chat_id, "chatId", required),
  (device_id, "deviceId", required));

struct SetChatArchived {
  std::string chat_id;
  bool archived = false;
  friend bool operator==(const SetChatArchived&, const SetChatArchived&) = default;
};
TESSARIN_JSON_RECORD(SetChatArchived, "SetChatArchived",
  (chat_id, "chatId", required),
  (archived, "archived", required));

struct ChangeSidebarPin {
  SidebarPinChange change;
};
TESSARIN_JSON_RECORD(ChangeSidebarPin, "ChangeSidebarPin", (change, "change", required));

struct SetChatConfig {
  std::string chat_id;
  ChatConfig config;
  friend bool operator==(const SetChatConfig&, const SetChatConfig&) = default;
};
TESSARIN_JSON_RECORD(SetChatConfig, "SetChatConfig",
  (chat_id, "chatId", required),
  (config, "config", required));

struct DeleteChat {
  std::string chat_id;
  friend bool operator==(const DeleteChat&, const DeleteChat&) = default;
};
TESSARIN_JSON_RECORD(DeleteChat, "DeleteChat", (chat_id, "chatId", required));

struct RenameDevice {
  std::string device_id;
  std::string name;
  friend bool operator==(const RenameDevice&, const RenameDevice&) = default;
};
TESSARIN_JSON_RECORD(RenameDevice, "RenameDevice",
  (device_id, "deviceId", required),
  (name, "name", required));

struct RemoveDevice {
  std::string device_id;
  friend bool operator==(const RemoveDevice&, const RemoveDevice&) = default;
};
TESSARIN_JSON_RECORD(RemoveDevice, "RemoveDevice", (device_id, "deviceId", required));

// Either part may come alone: the account's switch, or one device's flag
// (`device_id` with `takes_work`).
struct SetMesh {
  std::optional<bool> agents;  // agents may start work on the user's other devices
  std::optional<std::string> device_id;
  std::optional<bool> takes_work;
  friend bool operator==(const SetMesh&, const SetMesh&) = default;
};
TESSARIN_JSON_RECORD(SetMesh, "SetMesh",
  (agents, "agents", default_absent),
  (device_id, "deviceId", default_absent),
  (takes_work, "takesWork", default_absent));

struct SetChatSnooze {
  std::string chat_id;
  std::optional<std::int64_t> until;  // absent: not snoozed
  friend bool operator==(const SetChatSnooze&, const SetChatSnooze&) = default;
};
TESSARIN_JSON_RECORD(SetChatSnooze, "SetChatSnooze",
  (chat_id, "chatId", required),
  (until, "until", default_absent));

struct SetSettleOnMerge {
  bool on = false;
  friend bool operator==(const SetSettleOnMerge&, const SetSettleOnMerge&) = default;
};
TESSARIN_JSON_RECORD(SetSettleOnMerge, "SetSettleOnMerge", (on, "on", required));

struct SetChatSettleOnMerge {
  std::string chat_id;
  bool on = false;
  friend bool operator==(const SetChatSettleOnMerge&, const SetChatSettleOnMerge&) = default;
};
TESSARIN_JSON_RECORD(SetChatSettleOnMerge, "SetChatSettleOnMerge",
  (chat_id, "chatId", required),
  (on, "on", required));

struct SetSettleIdleDays {
  std::uint32_t days = 0;
  friend bool operator==(const SetSettleIdleDays&, const SetSettleIdleDays&) = default;
};
TESSARIN_JSON_RECORD(SetSettleIdleDays, "SetSettleIdleDays", (days, "days", required));

struct SetLimitResume {
  bool on = false;
  friend bool operator==(const SetLimitResume&, const SetLimitResume&) = default;
};
TESSARIN_JSON_RECORD(SetLimitResume, "SetLimitResume", (on, "on", required));

struct SetChatLimitResume {
  std::string chat_id;
  bool on = false;
  friend bool operator==(const SetChatLimitResume&, const SetChatLimitResume&) = default;
};
TESSARIN_JSON_RECORD(SetChatLimitResume, "SetChatLimitResume",
  (chat_id, "chatId", required),
  (on, "on", required));

struct LinkChatPullRequest {
  std::string chat_id;
  std::string url;
  bool by_agent = false;  // linked by the chat's agent rather than the user
  friend bool operator==(const LinkChatPullRequest&, const LinkChatPullRequest&) = default;
};
TESSARIN_JSON_RECORD(LinkChatPullRequest, "LinkChatPullRequest",
  (chat_id, "chatId", required),
  (url, "url", required),
  (by_agent, "byAgent", defaulted));

struct UnlinkChatPullRequest {
  std::string chat_id;
  std::string url;
  friend bool operator==(const UnlinkChatPullRequest&, const UnlinkChatPullRequest&) = default;
};
TESSARIN_JSON_RECORD(UnlinkChatPullRequest, "UnlinkChatPullRequest",
  (chat_id, "chatId", required),
  (url, "url", required));

struct MarkChatSeen {
  std::string chat_id;
  std::optional<std::int64_t> at;  // absent: now
  friend bool operator==(const MarkChatSeen&, const MarkChatSeen&) = default;
};
TESSARIN_JSON_RECORD(MarkChatSeen, "MarkChatSeen",
  (chat_id, "chatId", required),
  (at, "at", default_absent));

// The order is the wire numbering and the order of the unknown-op message.
struct MutateParams
    : std::variant<CreateChat, CreateSpace, RenameSpace, DeleteSpace, RenameChat, SetChatBranch, SetChatCwd,
                   SetChatActivity, SetChatHost, SetChatArchived, ChangeSidebarPin, SetChatConfig, DeleteChat,
                   RenameDevice, RemoveDevice, SetMesh, SetChatSnooze, SetSettleOnMerge, SetChatSettleOnMerge,
                   SetSettleIdleDays, SetLimitResume, SetChatLimitResume, LinkChatPullRequest,
                   UnlinkChatPullRequest, MarkChatSeen> {
  using variant::variant;
};
TESSARIN_JSON_UNION(MutateParams, "MutateParams", "op",
  (CreateChat, "createChat"), (CreateSpace, "createSpace"), (RenameSpace, "renameSpace"),
  (DeleteSpace, "deleteSpace"), (RenameChat, "renameChat"), (SetChatBranch, "setChatBranch"),
  (SetChatCwd, "setChatCwd"), (SetChatActivity, "setChatActivity"), (SetChatHost, "setChatHost"),
  (SetChatArchived, "setChatArchived"), (ChangeSidebarPin, "changeSidebarPin"), (SetChatConfig, "setChatConfig"),
  (DeleteChat, "deleteChat"), (RenameDevice, "renameDevice"), (RemoveDevice, "removeDevice"),
  (SetMesh, "setMesh"), (SetChatSnooze, "setChatSnooze"), (SetSettleOnMerge, "setSettleOnMerge"),
  (SetChatSettleOnMerge, "setChatSettleOnMerge"), (SetSettleIdleDays, "setSettleIdleDays"),
  (SetLimitResume, "setLimitResume"), (SetChatLimitResume, "setChatLimitResume"),
  (LinkChatPullRequest, "linkChatPullRequest"), (UnlinkChatPullRequest, "unlinkChatPullRequest"),
  (MarkChatSeen, "markChatSeen"));

// Reads the params value of a `Mutate` call as its frame's text gave it (a
// key the text repeated fails). The caller answers a failure as bad params.
Result<MutateParams> read_mutate_params(json::Value params);

// The operation's "op" text: "createChat", "renameChat", ...
std::string_view mutate_op(const MutateParams& params);

}  // namespace tessarin::api
