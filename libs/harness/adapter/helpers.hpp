// Small helpers every adapter shares: fresh ids, todo items, subagent
// wrapping and the two home-folder rules.
//
// Pure or read-only functions, safe from any thread (the home rules read the
// environment passed in).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/env/environment.hpp"
#include "doc/records/agent_event.hpp"
#include "doc/records/tool_call.hpp"

namespace tessarin::harness {

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_string();

// Stores a fresh id in `slot`; returns the id it held before and the new one.
std::pair<std::string, std::string> rotate_uuid(std::string& slot);

// A todo item from its text and status code (0 pending, 1 in progress,
// 2 completed): done only for 2, the status present only for 1.
doc::TodoItem new_todo_item(std::string text, std::uint8_t status_code);

// The subagent event wrapping `event`.
doc::AgentEvent subagent_event(std::string parent_tool_use_id, const doc::AgentEvent& event);

// `HOME` when set and not empty.
std::optional<std::filesystem::path> home_dir_from_env(const env::Environment& env);
// `HOME` when set and not empty, else the current folder, else ".".
std::filesystem::path home_dir_or_dot(const env::Environment& env);

}  // namespace tessarin::harness
