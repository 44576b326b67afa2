/*
 * Copies the registry's chat, space, device and session records member by member into the values
 * that RPC replies and watch streams carry. The four functions share no state and don't call each
 * other; each reads one record and returns a new value. The reply types are aliases of the
 * registry types, so names match on both sides and nothing is converted or checked.
 */
#include "api/watch_items/registry_rows.hpp"

namespace tessarin::api {

ChatRowReply chat_row_reply(const registry::Chat& chat) {
  // Designated initialisers must follow the order in which the members are declared. A member left
  // out here takes its default in the reply instead of the chat's value.
  return {.id = chat.id,
          .device_id = chat.device_id,
          .title = chat.title,
          .archived = chat.archived,
          .cwd = chat.cwd,
          .branch = chat.branch,
          .checkout_id = chat.checkout_id,
          .source_context = chat.source_context,
          .config = chat.config,
          .last_message_preview = chat.last_message_preview,
          .last_message_at = chat.last_message_at,
          .created_at = chat.created_at,
          .harness_session_id = chat.harness_session_id,
          .harness_session_cwd = chat.harness_session_cwd,
          .harness_session_harness = chat.harness_session_harness,
          .space_id = chat.space_id,
          .last_seen_at = chat.last_seen_at,
          .room_gen = chat.room_gen,
          .parent_chat_id = chat.parent_chat_id};
}

// The git members go out as the record holds them; nothing is looked up on disk.
SpaceEntry space_entry(const registry::Space& space) {
  return {.id = space.id,
          .device_id = space.device_id,
          .path = space.path,
          .name = space.name,
          .git_detected = space.git_detected,
          .git_checked_at = space.git_checked_at,
          .checkout_id = space.checkout_id,
          .repository_id = space.repository_id,
          .github_repo = space.github_repo,
          .created_at = space.created_at};
}

// Passes last_seen_at on as stored, without judging whether the device is online.
DeviceEntry device_entry(const registry::Device& device) {
  return {.id = device.id,
          .name = device.name,
          .platform = device.platform,
          .last_seen_at = device.last_seen_at,
          .created_at = device.created_at,
          .version = device.version,
          .cursor_sdk_version = device.cursor_sdk_version,
          .capabilities = device.capabilities};
}

SessionEntry session_entry(const registry::Session& session) {
  return {.last_turn_outcome = session.last_turn_outcome,
          .terminal_activity = session.terminal_activity,
          .last_completed_turn = session.last_completed_turn,
          .chat_id = session.chat_id,
          .device_id = session.device_id,
          .status = session.status,
          .started_at = session.started_at,
          .updated_at = session.updated_at,
          .running_subagents = session.running_subagents};
}

}  // namespace tessarin::api
