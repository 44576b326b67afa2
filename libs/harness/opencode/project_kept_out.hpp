// What an OpenCode server is kept from of the project it runs in while the
// project's own settings are off, and what of the user's own it is handed
// in its place.
//
// Skills: OpenCode lists the .claude/skills and .agents/skills of its
// folder and of every folder above it, links followed, and those of the
// home folder; the one switch over them (OPENCODE_DISABLE_EXTERNAL_SKILLS)
// turns off both kinds, so the home folder's are named again in the
// configuration's "skills"."paths".
//
// Plugin packages: a start given any plugin waits for OpenCode's install of
// its plugin package into each of its configuration folders, which offline
// fails only after npm's retries; npm asked to stay offline
// (npm_config_offline) takes only what its cache holds, at once.
//
// `own_skill_folders` reads the file system (blocking); the rest is pure.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::opencode {

// The variables a server keeps out of the project with, given whether it
// runs the engine's guard plugin.
std::map<std::string, std::string> kept_out_env(bool guarded);

// The home folder's .claude/skills and .agents/skills that exist.
std::vector<std::string> own_skill_folders(const std::filesystem::path& home);

// The configuration text (blank: an empty object) with `folders` added to
// its "skills"."paths"; an error for a text that is not an object, or whose
// "skills" is not an object or "skills"."paths" not an array.
HarnessResult<std::string> with_skill_paths(const std::optional<std::string>& config,
                                            const std::vector<std::string>& folders);

}  // namespace tessarin::harness::opencode
