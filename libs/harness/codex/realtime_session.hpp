// The realtime voice task of a Codex session: it turns the session's thread
// into a realtime conversation on the app server and back, along one of two
// media paths. Client media: the desktop window's WebRTC peer makes the SDP
// offer, the task carries it to `thread/realtime/start` and hands back the
// answer. Host media: the Codex voice host owns the devices; the task starts
// it (host_media_start.hpp), polls its audio peaks every 100 ms and passes it
// mute controls. Either way it publishes what the app server reports
// (transcripts, interruptions, audio, the end) as voice events.
//
// One task per Codex session, started by the session task on the session's
// own connection; it alone reads the realtime notifications the
// connection's voice router forwards. Commands come on its channel, events
// leave on its broadcast.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "harness/codex/host_media_start.hpp"
#include "harness/codex/realtime_voice.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::codex_voice {

struct PrepareVoice {
  rt::OneshotSender<std::expected<std::vector<std::string>, VoiceReason>> reply;
  bool skip_host_lookup = true;
};
struct StartHostMedia {
  std::string realtime_session_id;
  std::optional<std::string> voice;
  std::uint64_t generation = 0;
  rt::OneshotSender<VoiceReason> reply;
};
struct StartClientMedia {
  std::string offer;
  std::string realtime_session_id;
  std::optional<std::string> voice;
  std::uint64_t generation = 0;
  rt::OneshotSender<std::expected<std::string, VoiceReason>> reply;
};
struct SetMicrophoneMuted {
  bool muted = false;
  rt::OneshotSender<VoiceReason> reply;
};
struct StopVoice {
  rt::OneshotSender<VoiceReason> reply;
};
using VoiceCommand = std::variant<PrepareVoice, StartHostMedia, StartClientMedia, SetMicrophoneMuted, StopVoice>;

inline constexpr std::size_t voice_event_capacity = 256;

struct VoiceTaskInputs {
  JsonRpcClient client;
  // The realtime notifications, from the connection's voice router.
  rt::Receiver<JsonRpcIncoming> incoming;
  std::string thread_id;
  RealtimeContext context;
  rt::Receiver<VoiceCommand> commands;
  rt::BroadcastSender<VoiceEvent> events{voice_event_capacity};
  std::reference_wrapper<const rt::Clock> clock;
  // The voice host lookup of a Prepare that asks for it.
  std::function<std::optional<VoiceReason>()> lookup_host;
  // Finding and launching the voice host for host media; without it a host
  // start answers NativeRuntimeUnavailable.
  HostLauncher host_launcher;
  // Set by the session when it ends: the task stops realtime and ends.
  rt::CancellationToken stop;
  // True while a realtime session may run on the app server (optional: the
  // task keeps its own flag otherwise).
  std::shared_ptr<std::atomic<bool>> realtime_running{};
};

rt::Awaitable<void> voice_session_task(VoiceTaskInputs in);

// The voice side of a running Codex session, as the session leaves it in
// its sink's realtime slot: the voice task's command queue and a handle on
// its events (a copy reads on from where the handle was made). The events
// end with the task, which ends with the session.
struct VoiceHandle {
  rt::Sender<VoiceCommand> commands;
  rt::BroadcastReceiver<VoiceEvent> events;
};

}  // namespace tessarin::harness::codex_voice
