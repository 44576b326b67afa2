// The references agents type for chats, projects and devices, turned into
// exactly one row of a fresh snapshot or into an error that says how to be
// more precise. Nothing is cached: every call reads the engine anew.
//
// Free functions on the caller's task; they share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/watch_items/registry_rows.hpp"
#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "mcp/link/engine_link.hpp"

namespace tessarin::mcp {

// Error texts show references as text::debug_quoted gives them.

// A chat by exact id, unique id prefix (case matters) or unique title
// (trimmed, ASCII case ignored). No default: a blank reference fails.
rt::Awaitable<Result<api::ChatRowReply>> resolve_chat(EngineLink& link, std::string_view reference);
// The same among rows already read, so that one snapshot answers several
// references of one call.
Result<api::ChatRowReply> resolve_chat(const std::vector<api::ChatRowReply>& rows, std::string_view reference);

// A device id by exact id, name (ASCII case ignored) or an id prefix of at
// least 4 bytes; absent or blank means this engine's own device.
rt::Awaitable<Result<std::string>> resolve_device(EngineLink& link, std::optional<std::string_view> reference);

struct ResolvedProject {
  std::optional<api::SpaceEntry> space;
  std::string device_id;  // the space's device, else the device asked for, else this engine's
};

// A project by exact id, path (trailing separators ignored), display name
// (ASCII case ignored) or a part of its path, on the given device when one
// is named.
rt::Awaitable<Result<ResolvedProject>> resolve_project(EngineLink& link, std::optional<std::string_view> project,
                                                        std::optional<std::string_view> device);

}  // namespace tessarin::mcp
