/*
 * Builds the carried prompt from the chat's own document, so the writer must have been given a
 * chat first.
 */
#include "engine/sessions/turn_writer.hpp"

#include "engine/sessions/carried_context.hpp"

namespace tessarin::engine::sessions {

std::optional<std::string> TurnWriter::carried_context(doc::HarnessKind kind, std::string_view text,
                                                       bool resuming) const {
  return carried_context_prompt(*chat_->doc, kind, text, resuming);
}

}  // namespace tessarin::engine::sessions
