// Where the user's harness preferences are kept, as the engine's
// harness-preferences step provides it (harness/registry/harness_prefs_file.hpp).
#pragma once

#include "harness/registry/harness_prefs_file.hpp"

namespace tessarin::engine::sessions {

using harness::HarnessPrefsFile;

}  // namespace tessarin::engine::sessions
