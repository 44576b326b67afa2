// Where a turn's finished reply goes for its tool payloads: the chat rooms
// store the outputs and file changes the turn kept in full as sidecars and
// only then replace them by their references. The session runtime keeps
// payloads in full only while a sink is linked in (a sync service is
// configured); the link is made by the assembly.
#pragma once

#include <memory>
#include <string_view>

#include "engine/dochost/open_chat.hpp"

namespace tessarin::engine::dochost {

class ToolPayloadSink {
public:
  virtual ~ToolPayloadSink() = default;
  // The reply `message_id` of the chat is finished and holds kept
  // payloads. Never waits.
  virtual void reply_finished(const std::shared_ptr<OpenChat>& chat, std::string_view message_id) = 0;
};

}  // namespace tessarin::engine::dochost
