// The Codex voice media host, `codex-voice-host`, inside the installed Codex
// package: finding it (a package recent enough, laid out as expected, the
// host a regular file reached through no link), and its launch command with
// a closed environment, and the reaper that owns a running host.
//
// The lookup and the command are pure functions over the file system, safe
// from any thread; the reaper is a task.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "base/env/environment.hpp"
#include "base/runtime/cancellation.hpp"
#include "harness/codex/voice_reason.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"

namespace tessarin::harness::codex_voice {

// From the path of the Codex program as the adapter resolved it.
std::expected<std::filesystem::path, VoiceReason> find_voice_host(const std::filesystem::path& codex_program);

// The host's command, not started: nothing inherited but the allowed
// variables of `engine_env` (matched ignoring ASCII case, passed under their
// own names), GStreamer kept to the host's own plugins, ALSA's plugin folder
// when one exists, run in the host's folder with its standard error
// discarded, killed when dropped.
process::Command voice_host_command(const std::filesystem::path& host, const env::Environment& engine_env,
                                    const std::function<bool(const std::filesystem::path&)>& is_directory = {});

// Owns the host's process until `lifetime` is cancelled or the process
// exits, whichever comes first, then drops it: a host still running is
// killed and reaped. The host's own exit does not cancel `lifetime`.
rt::Awaitable<void> voice_host_reaper(process::Child host, rt::CancellationToken lifetime);

}  // namespace tessarin::harness::codex_voice
