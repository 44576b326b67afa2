// The Codex runtime's voice router: a realtime link over a Codex session's
// realtime voice task. The voice session's commands become the task's
// (Start is Prepare without the host lookup, Negotiate is StartClientMedia,
// Stop is Stop) and the task's events become voice events (TranscriptDelta a
// partial, TranscriptSegment a final, Interruption an invalidatePlayout,
// Ended a closed, OutputAudio and AudioLevels audio and level).
//
// The bridge runs as tasks of the given tracker until the Codex task's
// events end (the link is then marked ended) or the tracker stops it.
#pragma once

#include <memory>

#include "base/runtime/task_tracker.hpp"
#include "engine/voice/realtime_link.hpp"
#include "harness/codex/realtime_session.hpp"

namespace tessarin::engine::voice {

api::VoiceEvent to_voice_event(const harness::codex_voice::VoiceEvent& event);
std::optional<VoiceUnavailable> to_voice_reason(harness::codex_voice::VoiceReason reason);

std::shared_ptr<RealtimeLink> bridge_codex_voice(const rt::Executor& executor, rt::TaskTracker& tasks,
                                                 rt::Sender<harness::codex_voice::VoiceCommand> commands,
                                                 rt::BroadcastReceiver<harness::codex_voice::VoiceEvent> events);

}  // namespace tessarin::engine::voice
