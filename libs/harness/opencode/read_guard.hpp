// The plugin an OpenCode server in a folder of the user's is given while
// the project's configuration is off (assets/tessarin-read-guard.js):
// OpenCode's reads (its read tool, and the files a command's arguments or a
// task's prompt name) add to what they read the instruction files of the
// folders below the chat's folder, following their links, whatever the
// switches say, and it imports the plugins of the project's .opencode
// folders and opencode.json all the same; the plugin cuts the one from what
// the model is told and loads no module of the project. Written into the
// engine's temporary folder, where no agent writes, and named in the
// child's configuration ("plugin"). It imports only built-in modules, and
// the start given it keeps npm offline, so nothing is installed for it and
// no start waits on an install (project_kept_out.hpp).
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
