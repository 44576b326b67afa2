// The start of a host-media realtime session: the Codex voice host is found
// and probed, started on pipes and handed to its reaper, brought up (hello,
// runtime, transport), its offer goes to `thread/realtime/start`, the app
// server's answer goes back to it, and its audio devices are opened.
//
// Run by the realtime voice task as its pending start; the started signal
// and the answer come from the notifications the task reads. Every failure
// after the spawn drops the host, which kills it.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task_tracker.hpp"
#include "harness/codex/realtime_voice.hpp"
#include "harness/codex/voice_media_host.hpp"
#include "harness/process/command.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::codex_voice {

// What a pending start waits on: fired by the task from the thread's
// "thread/realtime/started" and "thread/realtime/sdp".
struct StartSignals {
  rt::OneshotReceiver<bool> started;
  rt::OneshotReceiver<std::string> answer;
};

// Where the host is and how it is launched; the engine's defaults are
// `find_voice_host` over the Codex program and `voice_host_command` over
// the engine's environment.
struct HostLauncher {
  std::function<std::expected<std::filesystem::path, VoiceReason>()> find;
  std::function<process::Command(const std::filesystem::path&)> command;
};

struct HostStart {
  JsonRpcClient client;
  std::string thread_id;
  RealtimeContext context;
  std::reference_wrapper<const rt::Clock> clock;
  std::shared_ptr<std::atomic<bool>> realtime_started;
  std::string realtime_session_id;
  std::optional<std::string> voice;
  std::shared_ptr<StartSignals> signals;
  // The host's lifetime: its cancellation kills the host.
  rt::CancellationToken lifetime;
  HostLauncher launcher;
  // Where the host's reaper runs.
  rt::TaskTracker* reapers = nullptr;
};

// Whether the host's manifest (two folders above the program) allows device
// selection: appVersion 0.161.0 or later. A missing manifest allows none.
std::expected<bool, VoiceReason> host_selection_supported(const std::filesystem::path& host);

rt::Awaitable<std::expected<std::unique_ptr<VoiceHost>, VoiceReason>> start_host_media(HostStart in);

}  // namespace tessarin::harness::codex_voice
