// The conversation an agent provider has not seen, carried in front of its
// prompt when a chat changed provider: a provider new to the chat gets the
// whole conversation before the switch, one that comes back to the session
// it left gets what happened while it was away. Carried once: not for a
// slash command, and not after the provider has answered since the switch.
//
// Pure functions over the transcript (and a read of the chat document),
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/chat/chat_doc.hpp"

namespace tessarin::engine::sessions {

struct CarriedContextInput {
  doc::HarnessKind kind = doc::HarnessKind::ClaudeCode;
  std::string_view text;
  // The meta "providerSwitched" of the chat.
  bool provider_switched = false;
  // The providers' sessions recorded in the chat document's meta.
  const doc::ProviderSessions* sessions = nullptr;
  // The provider continues its own earlier session of the chat.
  bool resuming = false;
};

// The prompt with the carried conversation in front; none when there is
// nothing to carry.
std::optional<std::string> carried_context_prompt(const std::vector<doc::SessionMessageEntry>& messages,
                                                  const CarriedContextInput& input);

// The same for a chat's document (its messages read only after a switch).
std::optional<std::string> carried_context_prompt(const doc::ChatDoc& doc, doc::HarnessKind kind,
                                                  std::string_view text, bool resuming);

}  // namespace tessarin::engine::sessions
