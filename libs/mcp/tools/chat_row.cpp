/*
 * Turns registry rows into the JSON object that describes one chat. chat_row joins the chat with
 * its space by id and with one session row from pick_session_row, then converts both rows into the
 * activity types, from which the status words are computed. The time comes in as an argument, so
 * status, staleness and age within one object agree with each other. Nothing is kept between
 * calls.
 */
#include "mcp/tools/chat_row.hpp"

#include <algorithm>
#include <chrono>

#include "base/json/codec.hpp"
#include "proto/paths_and_schedules.hpp"
#include "proto/status_words.hpp"

namespace tessarin::mcp {

namespace {

namespace activity = proto::activity;

Timestamp at(const registry::RegistryTime& time) { return at_ms(registry::registry_ms(time)); }

// An empty optional becomes JSON null, so the caller can set the key either way and the object
// keeps its shape.
template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::to_value(*value) : json::Value();
}

}  // namespace

Timestamp at_ms(std::int64_t ms) { return Timestamp(std::chrono::milliseconds(ms)); }

// The enumerations of the registry rows and of the status words list the
// same states in the same order.
activity::SessionState session_state(const api::SessionEntry& row) {
  activity::SessionState state;
  // The cast goes by number: a state inserted or moved in just one of the two enumerations would
  // still compile but report the wrong status. The two casts below depend on the same order.
  state.status = static_cast<proto::SessionStatus>(row.status);
  state.updated_at = at(row.updated_at);
  if (row.terminal_activity)
    state.terminal_activity = activity::TerminalReport{
        static_cast<proto::TerminalProgramState>(row.terminal_activity->report.state),
        row.terminal_activity->updated_at.at};
  if (row.last_turn_outcome)
    state.last_turn_outcome = static_cast<proto::TurnOutcomeStatus>(row.last_turn_outcome->status);
  return state;
}

activity::ChatState chat_state(const api::ChatRowReply& chat) {
  activity::ChatState state;
  state.id = chat.id;
  if (chat.parent_chat_id) state.parent_chat_id = *chat.parent_chat_id;
  if (chat.last_message_at) state.last_message_at = at(*chat.last_message_at);
  if (chat.last_seen_at) state.last_seen_at = at(*chat.last_seen_at);
  return state;
}

std::optional<api::SessionEntry> pick_session_row(const std::vector<api::SessionEntry>& sessions,
                                                  const api::ChatRowReply& chat) {
  const api::SessionEntry* latest = nullptr;
  for (const auto& row : sessions) {
    if (row.chat_id != chat.id) continue;
    // A row on the host device ends the search at once, even when a row from another device is
    // newer.
    if (row.device_id == chat.device_id) return row;
    // Not-older replaces the candidate: rows updated at 100, 200 and 200 yield the third.
    if (!latest || !(row.updated_at.at < latest->updated_at.at)) latest = &row;
  }
  if (latest) return *latest;
  return std::nullopt;
}

std::int64_t status_age_secs(const api::SessionEntry& session, std::int64_t now_ms) {
  // Division drops the fraction, so 2999 ms counts as 2 seconds. A row stamped 5 seconds ahead of
  // `now_ms` gives -5, which becomes 0 below.
  const std::int64_t age = (now_ms - registry::registry_ms(session.updated_at)) / 1000;
  return age < 0 ? 0 : age;
}

std::uint64_t row_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback) {
  // The fallback is clamped as well, not just a requested value.
  return std::clamp<std::uint64_t>(limit.value_or(fallback), 1, 500);
}

json::Object chat_row(const api::ChatRowReply& chat, const std::vector<api::SpaceEntry>& spaces,
                      const std::vector<api::SessionEntry>& sessions, std::int64_t now_ms) {
  const api::SpaceEntry* space = nullptr;
  // When no space row has the chat's space id, `space` stays null and the chat is written as if it
  // had no project.
  if (chat.space_id)
    for (const auto& row : spaces)
      if (row.id == *chat.space_id) {
        space = &row;
        break;
      }
  const auto session = pick_session_row(sessions, chat);
  const Timestamp now = at_ms(now_ms);
  // Held in a local because activity_state takes a pointer to it, which is null when the chat has
  // no session row.
  const auto state = session ? std::optional(session_state(*session)) : std::nullopt;
  const auto status = activity::activity_state(chat_state(chat), state ? &*state : nullptr, now);

  json::Object row;
  row.set("id", chat.id);
  row.set("title", or_null(chat.title));
  if (space) {
    json::Object project;
    project.set("id", space->id);
    project.set("name", proto::name_or_folder_name(space->name, space->path));
    project.set("path", space->path);
    row.set("project", std::move(project));
  } else {
    row.set("project", json::Value());
  }
  row.set("deviceId", chat.device_id);
  // The chat's own folder wins over the project's path; null is left for a chat with neither.
  row.set("cwd", chat.cwd ? json::Value(*chat.cwd) : space ? json::Value(space->path) : json::Value());
  row.set("branch", or_null(chat.branch));
  row.set("harness", chat.config ? json::to_value(chat.config->harness) : json::Value());
  row.set("model", chat.config ? or_null(chat.config->model) : json::Value());
  row.set("reasoning", chat.config ? or_null(chat.config->reasoning) : json::Value());
  row.set("archived", chat.archived);
  row.set("parentChatId", or_null(chat.parent_chat_id));
  // The computed activity, while `sessionStatus` below is the session row's own value and is null
  // without a row.
  row.set("status", json::to_value(status));
  row.set("sessionStatus", session ? json::to_value(session->status) : json::Value());
  // False rather than null without a session row. get_chat reads this member back and withholds
  // the pending question when it is true.
  row.set("statusStale", state ? activity::is_stale_active(*state, now) : false);
  row.set("lastTurnOutcome", session ? or_null(session->last_turn_outcome) : json::Value());
  row.set("terminalActivity", session ? or_null(session->terminal_activity) : json::Value());
  row.set("statusAgeSecs", session ? json::Value(status_age_secs(*session, now_ms)) : json::Value());
  row.set("lastMessageAt", or_null(chat.last_message_at));
  row.set("lastMessagePreview", or_null(chat.last_message_preview));
  row.set("createdAt", json::to_value(chat.created_at));
  return row;
}

}  // namespace tessarin::mcp
