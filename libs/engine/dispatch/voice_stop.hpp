// What the Mutate arm, the dispatcher and the start-up gate ask of the
// voice service, which is built above all of them: end the session of one
// chat, or every session (before a call that changes the credentials they
// run under).
#pragma once

#include <functional>
#include <string_view>

namespace tessarin::engine::dispatch {

struct VoiceStop {
  std::function<void(std::string_view chat_id)> stop_chat;
  std::function<void()> stop_all;
};

}  // namespace tessarin::engine::dispatch
