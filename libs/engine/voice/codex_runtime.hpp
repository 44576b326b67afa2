// The Codex app server that carries a voice chat's realtime session: started
// for the chat's run request, initialised, its thread started, and its
// realtime voice task served as the chat's realtime link (the voice router
// of codex_link.hpp). Server requests get an error answer: this runtime runs
// no turns of its own.
//
// Owned by the engine's VoiceChats; `stop` ends its tasks and its process.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "base/env/environment.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/voice/realtime_link.hpp"
#include "harness/adapter/session.hpp"

namespace tessarin::engine::voice {

class CodexVoiceRuntime {
public:
  static rt::Awaitable<std::expected<std::shared_ptr<CodexVoiceRuntime>, VoiceUnavailable>> start(
      rt::Executor executor, std::filesystem::path codex, harness::SessionStart request, env::Environment env);
  ~CodexVoiceRuntime();
  CodexVoiceRuntime(const CodexVoiceRuntime&) = delete;
  CodexVoiceRuntime& operator=(const CodexVoiceRuntime&) = delete;

  const std::shared_ptr<RealtimeLink>& link() const noexcept { return link_; }
  // Ends the voice task (it stops realtime first) and the app server.
  rt::Awaitable<void> stop();

private:
  CodexVoiceRuntime() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<RealtimeLink> link_;
};

}  // namespace tessarin::engine::voice
