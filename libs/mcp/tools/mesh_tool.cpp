// mesh: whether agents may start chats on the person's other devices, and
// which devices could take such work now, with the harnesses each one has
// ready. Every device that is online and takes agent work is probed at once,
// each within 8 seconds; a failed or silent probe shows on its device only.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/runtime/errors.hpp"
#include "base/text/unicode.hpp"
#include "mcp/link/engine_reads.hpp"
#include "mcp/link/together.hpp"
#include "mcp/tools/catalog_reads.hpp"
#include "mcp/tools/chat_row.hpp"
#include "mcp/tools/device_rows.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "proto/paths_and_schedules.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

// Limits each probe separately, and also supplies the number in the "no answer within 8s" text.
constexpr auto probe_limit = std::chrono::seconds(8);

// The outcome of a probe has three forms: Skipped for an offline device, a list of harnesses
// (possibly empty), or the text of an error. The reply's fields depend on which one it is.
struct Skipped {};
using HarnessProbe = std::variant<Skipped, std::vector<doc::HarnessKind>, std::string>;

// A device with what was worked out about it. `row` points into the device list held by mesh's
// coroutine, so it must not outlive that call.
struct MeshDevice {
  const api::DeviceEntry* row;
  bool local;
  bool online;
  bool takes_work;
};

// Takes the device by value, so the coroutine has its own copy while it waits.
rt::Awaitable<HarnessProbe> probe_device(EngineLink& link, MeshDevice device) {
  if (!device.online) co_return Skipped{};
  // A device that takes no agent work gets an empty list without being asked, so it still shows as
  // online.
  if (!device.takes_work) co_return std::vector<doc::HarnessKind>{};
  // The local device is asked for by giving no target.
  auto target = device.local ? std::nullopt : std::optional(device.row->id);
  auto rows = co_await rt::with_timeout(link.clock(), probe_limit, harness_rows(link, std::move(target)));
  if (!rows) {
    if (rt::is_timeout(rows.error())) co_return fmt::format("no answer within {}s", probe_limit.count());
    co_return rows.error().chain_text();
  }
  std::vector<doc::HarnessKind> kinds;
  for (const auto& row : *rows)
    if (row.kind != doc::HarnessKind::Mock && row.connected()) kinds.push_back(row.kind);
  co_return kinds;
}

// Local first, then online before offline, then by lower-cased name, then id.
bool mesh_order(const MeshDevice& a, const MeshDevice& b) {
  if (a.local != b.local) return a.local;
  if (a.online != b.online) return a.online;
  // The names are folded for comparison only; the reply keeps them as written. The id settles
  // equal names, so their order is the same from call to call.
  const std::string an = text::lower_full(a.row->name), bn = text::lower_full(b.row->name);
  if (an != bn) return an < bn;
  return a.row->id < b.row->id;
}

std::string device_label(const api::DeviceEntry& device, const std::vector<api::DeviceEntry>& all) {
  // The count includes the device itself, so two or more means the name is shared. "Mini" and
  // "mini" match, and both get a short id in their label.
  const auto same = std::ranges::count_if(all, [&](const api::DeviceEntry& other) {
    return text::ascii_lower(other.name) == text::ascii_lower(device.name);
  });
  return same >= 2 ? fmt::format("{} ({})", device.name, short_id(device.id)) : device.name;
}

json::Value device_projects(const std::vector<api::SpaceEntry>& spaces, const std::string& device_id) {
  json::Array out;
  for (const auto& space : spaces) {
    if (space.device_id != device_id) continue;
    json::Object entry;
    entry.set("id", space.id);
    entry.set("name", proto::name_or_folder_name(space.name, space.path));
    entry.set("path", space.path);
    entry.set("git", space.git_detected);
    out.push_back(std::move(entry));
  }
  return out;
}

rt::Awaitable<ToolOutcome> mesh(McpTools& tools, std::string, json::Value) {
  EngineLink& link = *tools.link;
  // The five reads every row depends on. If they fail the whole call fails, unlike a probe, whose
  // error stays on its device.
  auto read = co_await together(device_rows(link), space_rows(link), session_rows(link), local_device_id(link),
                                mesh_settings(link));
  if (!read) co_return std::unexpected(std::move(read.error()));
  const auto& [devices, spaces, sessions, local, settings] = *read;
  // The clock is read once, so all devices and sessions are judged at the same moment.
  const std::int64_t now_ms = link.clock().wall_ms();
  const Timestamp now = at_ms(now_ms);

  // Chat ids by device, as sets: two working sessions of one chat count as one.
  std::map<std::string, std::set<std::string>> working;
  for (const auto& row : sessions)
    if (proto::activity::status_at(session_state(row), now) == proto::SessionStatus::Working)
      working[row.device_id].insert(row.chat_id);

  std::vector<MeshDevice> sorted;
  for (const auto& device : devices) {
    const bool is_local = device.id == local;
    const bool refused = std::ranges::find(settings.refusing, device.id) != settings.refusing.end();
    // This device always takes work. Another does only when the setting is on and it isn't among
    // those refusing, so with mesh off no other device is probed.
    sorted.push_back({&device, is_local, device_is_online(device, local, now_ms), is_local || (settings.agents && !refused)});
  }
  // Must come before the probes start, because results are matched to devices by index.
  std::ranges::stable_sort(sorted, mesh_order);

  // All the probes are collected first and awaited together, so one slow device doesn't hold up
  // the asking of the next.
  std::vector<rt::Awaitable<HarnessProbe>> started;
  for (const auto& device : sorted) started.push_back(probe_device(link, device));
  const std::vector<HarnessProbe> probes = co_await each(std::move(started));

  json::Array entries;
  std::size_t available = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const MeshDevice& device = sorted[i];
    const HarnessProbe& probe = probes[i];
    json::Object entry;
    entry.set("id", device.row->id);
    entry.set("name", device.row->name);
    entry.set("label", device_label(*device.row, devices));
    entry.set("platform", device.row->platform);
    entry.set("local", device.local);
    // Only an offline device is Skipped. One that timed out still shows as online, with an error.
    entry.set("online", !std::holds_alternative<Skipped>(probe));
    entry.set("lastSeenAt", device.row->last_seen_at ? json::to_value(*device.row->last_seen_at) : json::Value());
    entry.set("version", device.row->version ? json::Value(*device.row->version) : json::Value());
    auto count = working.find(device.row->id);
    entry.set("working", count == working.end() ? 0 : count->second.size());
    entry.set("projects", device_projects(spaces, device.row->id));
    entry.set("takesAgentWork", device.takes_work);
    // A failed probe gives "error" and no "harnesses"; an offline device has neither key.
    if (const auto* error = std::get_if<std::string>(&probe)) entry.set("error", *error);
    if (const auto* kinds = std::get_if<std::vector<doc::HarnessKind>>(&probe)) {
      json::Array names;
      for (auto kind : *kinds) names.push_back(json::to_value(kind));
      entry.set("harnesses", std::move(names));
      // Counts other devices that answered. takes_work is tested again because a refusing device
      // also has a list, though an empty one.
      if (!device.local && device.takes_work) ++available;
    }
    entries.push_back(std::move(entry));
  }

  json::Object out;
  out.set("localDeviceId", local);
  out.set("enabled", settings.agents);
  out.set("devices", std::move(entries));
  // The setting is tested first: with mesh off `available` is 0 as well, and the advice about
  // starting another machine would mislead.
  out.set("note",
          !settings.agents ? "Mesh is off: the person doesn't let agents start chats on their other devices (Settings "
                             "\u2192 Devices \u2192 Mesh). Do the work on this device."
          : available == 0 ? "No other device can take work right now: sign in to Tessarin on another machine, or "
                             "start its app."
                           : "Pass a device id to create_chat or create_chats (with a project on that device, or none). "
                             "The child sees only that machine's files: put what it needs in the prompt, and have it "
                             "push a branch or reply with its results.");
  co_return json::Value(std::move(out));
}

}  // namespace

namespace handlers {

// The qualified name is needed: plain `mesh` here would mean the pointer being defined, not the
// function.
const ToolHandler mesh = &mcp::mesh;

}  // namespace handlers

}  // namespace tessarin::mcp
