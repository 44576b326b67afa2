// Small reads and helpers the tool handlers share on their road to the
// engine: one snapshot of a watch method read into registry rows, the agent
// origin that tags what the bridge sends, short ids for messages, and the
// error wrappers.
//
// Free functions; the reads run on the shared EngineLink.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/watch_items/registry_rows.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "mcp/link/engine_link.hpp"
#include "proto/status_words.hpp"

namespace tessarin::mcp {

// The rows of one WatchSessions / WatchSpaces snapshot, in the engine's
// order; "<method>: unexpected shape" (caused by the reading error) when the
// item is not an array of such rows.
rt::Awaitable<Result<std::vector<api::SessionEntry>>> session_rows(EngineLink& link);
rt::Awaitable<Result<std::vector<api::SpaceEntry>>> space_rows(EngineLink& link);
// The same for WatchChats and WatchDevices.
rt::Awaitable<Result<std::vector<api::ChatRowReply>>> chat_rows(EngineLink& link);
rt::Awaitable<Result<std::vector<api::DeviceEntry>>> device_rows(EngineLink& link);

// The mesh settings from GetMeshSettings; an engine that does not know the
// method lets agents start work everywhere.
rt::Awaitable<Result<proto::MeshSettings>> mesh_settings(EngineLink& link);

// A new error with `message` whose cause is `cause`.
Error with_context(const Error& cause, std::string message);
// {"chatId": the bridge's chat id, or null outside a chat}.
json::Value agent_origin(const EngineLink& link);
// The first 8 bytes of an id (engine ids are ASCII), cut back to a whole
// character; the whole id when it is shorter.
std::string short_id(std::string_view id);
// "transcript: <detail>".
Error transcript_error(std::string_view detail);

}  // namespace tessarin::mcp
