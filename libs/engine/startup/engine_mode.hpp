// The program's entry points besides the mode dispatch: the process-wide
// settings made before any mode runs, and engine mode itself (logging, the
// panic report, the allocator trimmer, the settings, the runtime and the
// background run).
//
// Called once, from main, on the main thread.
#pragma once

#include "base/error.hpp"

namespace tessarin::engine {

// SIGPIPE ignored; a closed standard stream reopened on /dev/null.
void prepare_process();

// Engine mode; its result is the program's result.
Result<void> run_engine_mode();

}  // namespace tessarin::engine
