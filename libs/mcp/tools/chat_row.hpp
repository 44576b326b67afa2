// The chat row object agents see in list_chats, get_chat and whoami: what a
// chat is (id, title, project, host, folder, configuration, parent) and what
// it is doing now (activity, session state and its age, last message), with
// its 20 members always present, null where a value is missing.
//
// Pure functions of the rows and the time given; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/watch_items/registry_rows.hpp"
#include "base/json/value.hpp"
#include "proto/status_words.hpp"

namespace tessarin::mcp {

Timestamp at_ms(std::int64_t ms);
// What a session row and a chat row say, as the activity words read them.
proto::activity::SessionState session_state(const api::SessionEntry& row);
// Views into `chat`, which must outlive the state.
proto::activity::ChatState chat_state(const api::ChatRowReply& chat);

// The chat's session row: the one on the chat's host device, else the most
// recently updated (a later row wins a tie); none when no row names it.
std::optional<api::SessionEntry> pick_session_row(const std::vector<api::SessionEntry>& sessions,
                                                  const api::ChatRowReply& chat);

// Whole seconds from `updated_at` to `now_ms`, never below 0.
std::int64_t status_age_secs(const api::SessionEntry& session, std::int64_t now_ms);

// A requested count of rows: `fallback` when absent, then within 1 to 500.
std::uint64_t row_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback);

// The row object at `now_ms` (Unix milliseconds).
json::Object chat_row(const api::ChatRowReply& chat, const std::vector<api::SpaceEntry>& spaces,
                      const std::vector<api::SessionEntry>& sessions, std::int64_t now_ms);

}  // namespace tessarin::mcp
