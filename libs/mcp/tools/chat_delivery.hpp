// How the bridge puts work into a chat: a session command through
// `QueueCommand`, a message as a run, a steer or a held queue entry, the
// default harness for a chat without a configuration, and the readers of the
// reasoning and sandbox texts agents write. Every params object is written
// from the engine's own records, with the agent origin the engine stamps.
//
// The calls run on the caller's task through the shared EngineLink; the
// readers are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/watch_items/registry_rows.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "doc/records/session_command.hpp"
#include "mcp/tools/catalog_reads.hpp"
#include "mcp/tools/mcp_tools.hpp"

namespace tessarin::mcp {

// Connected claude-code, else the first connected harness but mock, else an
// available claude-code, else the first available one but mock.
Result<doc::HarnessKind> default_harness(const std::vector<HarnessRow>& rows);

// "unknown <what>: <text quoted>".
Result<doc::ReasoningLevel> parse_reasoning(std::string_view text);
Result<doc::SandboxMode> parse_sandbox(std::string_view text);

// A fresh random (version 4) UUID, hyphenated and lower-case.
std::string uuid_text();

// `value` (an object) with "agentOrigin" set to the bridge's chat.
json::Value with_agent_origin(json::Value value, const EngineLink& link);

// Queues `command` for the chat; the reply's `commandId`, or "" when the
// reply has none.
rt::Awaitable<Result<std::string>> queue_command(McpTools& tools, std::string chat_id,
                                                 doc::SessionCommandPayload command);

// Sends `text` to `chat` by `mode` ("auto", "run", "steer" or "queue"):
// {"delivery", "id", "chatStatusAtSend"}. `folder` is the run's folder when
// the chat names none (its project's path); `session` the chat's row.
rt::Awaitable<Result<json::Value>> queue_message(McpTools& tools, std::string text, const api::ChatRowReply& chat,
                                                 const std::vector<HarnessRow>& harnesses, std::string_view mode,
                                                 std::optional<std::string> folder,
                                                 const std::optional<api::SessionEntry>& session);

}  // namespace tessarin::mcp
