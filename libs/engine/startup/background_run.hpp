// Engine mode and its background run: the one step between `main` and the
// opened engine (`open_engine`, core/engine_core.hpp).
//
// Engine mode prepares the process (logging, the panic report, the
// allocator trimmer, the settings); `main` then runs the background run as
// the root task of the engine's runtime. The run, in named stages: catches
// the stop signals; prepares the run (engine lock, sign-in state, local
// profile, device id); opens the local RPC channel behind the start-up
// gate; installs the restart hook; runs the assembly (`open_engine` on the
// blocking pool) as a background task while the gate answers; waits for a
// reason to stop (a signal, a stop request, a sign-out of a synced engine,
// a failed assembly) and then shuts the engine down.
//
// `prepare_process` and `prepare_engine_mode` are called once, from main,
// on the main thread; the run once per process, as a task on the engine's
// runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/lifetime/engine_lock.hpp"
#include "engine/lifetime/settings.hpp"

namespace tessarin::engine {

struct BackgroundOptions {
  // The variables the run and its services read; only the program's entry
  // picks the process's own.
  Environment env;
  std::reference_wrapper<const rt::Clock> clock;
  LockAttempts lock_attempts{};
  // SIGTERM and SIGINT stop the engine; tests that run in-process turn
  // this off.
  bool handle_signals = true;
  // Told once the RPC listener is bound (the port actually bound).
  std::function<void(std::uint16_t port)> on_listening = {};
};

// SIGPIPE ignored; a closed standard stream reopened on /dev/null.
void prepare_process();

// Engine mode's process, before the run: logging into the data folder,
// the panic report, the allocator trimmer; the engine's settings.
Result<EngineSettings> prepare_engine_mode(const Environment& env);

// Success when the engine stopped normally; otherwise the error that ended
// it (the top of the program prints it and exits with status 1).
rt::Awaitable<Result<void>> run_background_engine(EngineSettings settings, BackgroundOptions options);

}  // namespace tessarin::engine
