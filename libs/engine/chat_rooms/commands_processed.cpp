/*
 * Scans the document's commands and stops with false at the first pending one the store does not
 * report as processed; a chat without commands passes.
 */
#include "engine/chat_rooms/commands_processed.hpp"

namespace tessarin::engine::chat_rooms {

bool commands_all_processed(const doc::ChatDoc& doc, sync::DocsStore& store) {
  auto commands = doc.read_commands();
  if (!commands) return false;
  for (const auto& c : *commands) {
    if (c.status != doc::CommandStatus::Pending) continue;
    auto processed = store.is_command_processed(c.id);
    if (!processed || !*processed) return false;
  }
  return true;
}

}  // namespace tessarin::engine::chat_rooms
