// The plugin a chat's OpenCode is given while its project configuration is
// off (assets/tessarin-read-guard.js): OpenCode's read tool adds to what
// it read the instruction files of the folders below the chat's folder,
// following their links, whatever the switches say; the plugin cuts them
// from what the model is told. Written into the engine's temporary folder,
// where no agent writes, and named in the child's configuration
// ("plugin"). It imports nothing, so nothing is installed for it; but a
// start given any plugin waits for the plugin package OpenCode installs in
// its configuration folder, which offline, before a start with the network
// up has installed it, fails only after npm's retries.
//
// `hand_read_guard` writes the file system (blocking); the rest is pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/instructions/handed_file.hpp"

namespace tessarin::harness::opencode {

// The plugin's source.
std::string_view read_guard_text();

// The plugin in a file of the engine's.
Result<std::unique_ptr<instructions::HandedFile>> hand_read_guard(const env::Environment& env);

// The configuration text (blank: an empty object) with the plugin file at
// `path` added to its "plugin"; an error for a text that is not an object
// or whose "plugin" is not an array.
HarnessResult<std::string> with_read_guard(const std::optional<std::string>& config, const std::string& path);

}  // namespace tessarin::harness::opencode
