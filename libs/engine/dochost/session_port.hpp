// The one port through which the host reaches the session runtime built
// above it: the chat's commands go out through it to be carried out (the
// drain awaits each outcome), and delivery asks through it after the chat's
// turns. The host's declaration makes the port before the host, which is
// built with it; the service that carries commands out names it among its
// needs and serves it once from its open step, with both faces. Until then
// (or in a host without a session runtime) no command is carried out and
// no queued message is sent.
//
// Thread-safe: served once, read from any thread without a lock.
#pragma once

#include <atomic>
#include <memory>

#include "engine/dochost/chat_sessions.hpp"
#include "engine/dochost/session_probe.hpp"

namespace tessarin::engine::dochost {

class SessionPort {
public:
  // What the session runtime serves the port with; a face left empty is
  // one the runtime does not answer.
  struct Faces {
    std::shared_ptr<ChatSessions> commands;
    std::shared_ptr<const SessionProbe> probe;
  };

  SessionPort() = default;
  SessionPort(const SessionPort&) = delete;
  SessionPort& operator=(const SessionPort&) = delete;

  // False (and nothing changes) when the port is already served.
  bool serve(Faces faces) {
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    faces_ = std::move(faces);
    served_.store(true, std::memory_order_release);
    return true;
  }

  // None until served.
  std::shared_ptr<ChatSessions> commands() const {
    return served_.load(std::memory_order_acquire) ? faces_.commands : nullptr;
  }
  std::shared_ptr<const SessionProbe> probe() const {
    return served_.load(std::memory_order_acquire) ? faces_.probe : nullptr;
  }

private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> served_{false};
  // Written once, before `served_`; read only after it.
  Faces faces_;
};

}  // namespace tessarin::engine::dochost
