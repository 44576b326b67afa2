// whoami, list_devices, list_projects, list_harnesses and list_models: where
// an agent stands and what it could delegate to. Every call reads the
// engine afresh.
#include <array>

#include "base/json/codec.hpp"
#include "mcp/link/engine_reads.hpp"
#include "mcp/link/references.hpp"
#include "mcp/link/together.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/catalog_reads.hpp"
#include "mcp/tools/chat_row.hpp"
#include "mcp/tools/device_rows.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "proto/paths_and_schedules.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

// The limit is inclusive and is compared with whole seconds, after the milliseconds have been cut
// off.
constexpr std::int64_t online_within_secs = 70;

// EngineInfo's scope as text: older engines send names the enumeration no
// longer knows ("sync"), and the agent gets the name as sent.
struct EngineScope {
  std::optional<std::string> workspace_scope;
};
TESSARIN_JSON_RECORD(EngineScope, "EngineScope", (workspace_scope, "workspaceScope", default_absent));

// Tells the agent its chat, its devices and the workspace scope. Only the local device id and,
// once the chat is found, the project and session rows can fail the call; a missing scope or an
// unresolved chat just makes the answer poorer.
rt::Awaitable<ToolOutcome> whoami(McpTools& tools, std::string, json::Value) {
  EngineLink& link = *tools.link;
  auto local = co_await local_device_id(link);
  if (!local) co_return std::unexpected(std::move(local.error()));
  // The scope is shown as the engine sent it, whatever else its reply holds.
  json::Value scope;
  json::Object none;
  // A failed call, a reply that is no object or a missing scope all leave `scope` null, because
  // this member is informative only.
  if (auto info = co_await link.call(api::Method::EngineInfo, std::move(none)))
    if (auto read = read_reply_object<EngineScope>(std::move(*info)); read && read->workspace_scope)
      scope = json::Value(*read->workspace_scope);
  json::Value chat;
  if (link.chat_id()) {
    // The link's chat id may not resolve. The agent then still gets an object holding that id, so
    // `chat` is null only when the link has no chat at all.
    auto resolved = co_await resolve_chat(link, *link.chat_id());
    if (resolved) {
      // Read only after the chat has resolved, since nothing else in the answer uses these rows.
      auto rows = co_await together(space_rows(link), session_rows(link));
      if (!rows) co_return std::unexpected(std::move(rows.error()));
      chat = chat_row(*resolved, std::get<0>(*rows), std::get<1>(*rows), link.clock().wall_ms());
    } else {
      json::Object only_id;
      only_id.set("id", *link.chat_id());
      chat = std::move(only_id);
    }
  }
  json::Object out;
  out.set("chat", std::move(chat));
  // The link's own device id, null when it has none; `localDeviceId` below is the one read from
  // the engine, and the two need not be equal.
  out.set("originDeviceId", link.device_id() ? json::Value(*link.device_id()) : json::Value());
  out.set("localDeviceId", *local);
  out.set("workspaceScope", std::move(scope));
  out.set("note", link.chat_id() ? "Messages you send are attributed to this chat; it cannot message itself."
                                 : "Not running inside a chat: messages are sent without attribution.");
  co_return json::Value(std::move(out));
}

// The local id is read along with the rows because both the `local` flag and the online test
// compare against it.
rt::Awaitable<ToolOutcome> list_devices(McpTools& tools, std::string, json::Value) {
  auto read = co_await together(device_rows(*tools.link), local_device_id(*tools.link));
  if (!read) co_return std::unexpected(std::move(read.error()));
  const auto& [devices, local] = *read;
  json::Object out;
  out.set("devices", device_entries(devices, local, tools.link->clock().wall_ms()));
  co_return json::Value(std::move(out));
}

// The device argument: absent gives no target; present, even blank, is
// resolved (blank meaning this engine).
rt::Awaitable<Result<std::optional<std::string>>> target_device(EngineLink& link,
                                                                const std::optional<std::string>& device) {
  if (!device) co_return std::optional<std::string>();
  auto id = co_await resolve_device(link, *device);
  // The outer result carries a device that could not be resolved, the inner optional the absence
  // of a target. Callers must test the two separately.
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return std::optional<std::string>(std::move(*id));
}

// Lists projects, narrowed to one device when the argument is given. An argument that does not
// resolve fails the call instead of giving an empty list.
rt::Awaitable<ToolOutcome> list_projects(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<DeviceArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto read = co_await together(space_rows(*tools.link), device_rows(*tools.link));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Bound without const because the filter below erases from `spaces` in place.
  auto& [spaces, devices] = *read;
  auto target = co_await target_device(*tools.link, args->device);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The first star unwraps the result, the second the optional. Only the projects are filtered;
  // `devices` stays whole for the name lookup that follows.
  if (*target) std::erase_if(spaces, [&](const api::SpaceEntry& space) { return space.device_id != **target; });
  json::Object out;
  out.set("projects", project_entries(spaces, devices));
  co_return json::Value(std::move(out));
}

rt::Awaitable<ToolOutcome> list_harnesses(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<DeviceArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto target = co_await target_device(*tools.link, args->device);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Without a device argument an empty target is passed on, and the choice of device is left to
  // the read.
  auto rows = co_await harness_rows(*tools.link, std::move(*target));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  json::Object out;
  out.set("harnesses", harness_entries(*rows));
  co_return json::Value(std::move(out));
}

rt::Awaitable<ToolOutcome> list_models(McpTools& tools, std::string, json::Value arguments) {
  auto args = parse_args<ListModelsArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // Parsed before the device is looked up, so an unknown harness name fails without any request to
  // the engine.
  auto kind = parse_harness(args->harness);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  auto target = co_await target_device(*tools.link, args->device);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto models = co_await model_rows(*tools.link, *kind, std::move(*target));
  if (!models) co_return std::unexpected(std::move(models.error()));
  json::Object out;
  // Written from the parsed kind, not from the caller's text.
  out.set("harness", json::to_value(*kind));
  out.set("models", model_entries(*models));
  co_return json::Value(std::move(out));
}

}  // namespace

// The local device counts as online whatever its last-seen time; another device without such a
// time is offline. Seen at 100000 ms, a device is online at 170999 ms (70999 / 1000 = 70) and
// offline at 171000 ms (71). A time ahead of `now_ms` gives a negative or zero difference and so
// counts as online.
bool device_is_online(const api::DeviceEntry& device, std::string_view local_id, std::int64_t now_ms) {
  if (device.id == local_id) return true;
  if (!device.last_seen_at) return false;
  return (now_ms - registry::registry_ms(*device.last_seen_at)) / 1000 <= online_within_secs;
}

// Gives one entry per device in the order of the rows, and an empty array for no rows. An unknown
// last-seen time or version is written as null, so each entry has the same members.
json::Value device_entries(const std::vector<api::DeviceEntry>& devices, std::string_view local_id,
                           std::int64_t now_ms) {
  json::Array out;
  for (const auto& device : devices) {
    json::Object entry;
    entry.set("id", device.id);
    entry.set("name", device.name);
    entry.set("platform", device.platform);
    entry.set("local", device.id == local_id);
    entry.set("online", device_is_online(device, local_id, now_ms));
    entry.set("lastSeenAt", device.last_seen_at ? json::to_value(*device.last_seen_at) : json::Value());
    entry.set("version", device.version ? json::Value(*device.version) : json::Value());
    out.push_back(std::move(entry));
  }
  return out;
}

// Joins each project to its device by id, scanning the device list once per project and taking the
// first match. A project whose device is not in the list is still shown, with its `deviceId` and a
// null `deviceName`.
json::Value project_entries(const std::vector<api::SpaceEntry>& spaces, const std::vector<api::DeviceEntry>& devices) {
  json::Array out;
  for (const auto& space : spaces) {
    // Declared inside the loop so that it starts as null for each project and no name carries over
    // from the one before.
    json::Value device_name;
    for (const auto& device : devices)
      if (device.id == space.device_id) {
        device_name = device.name;
        break;
      }
    json::Object entry;
    entry.set("id", space.id);
    entry.set("name", proto::name_or_folder_name(space.name, space.path));
    entry.set("path", space.path);
    entry.set("deviceId", space.device_id);
    entry.set("deviceName", std::move(device_name));
    entry.set("git", space.git_detected);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace handlers {

// The `mcp::` qualifier is needed: inside this namespace a plain `whoami` would name the constant
// being declared, not the function. The same holds for the four below.
const ToolHandler whoami = &mcp::whoami;
const ToolHandler list_devices = &mcp::list_devices;
const ToolHandler list_projects = &mcp::list_projects;
const ToolHandler list_harnesses = &mcp::list_harnesses;
const ToolHandler list_models = &mcp::list_models;

}  // namespace handlers

}  // namespace tessarin::mcp
