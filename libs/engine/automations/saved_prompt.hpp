// A prompt file lies in the project, where any of the project's agents may
// write it. A run that acts beyond what such an agent may do (a sandbox
// wider than workspace-write, approving on its own, a message into a chat
// whose rights the automation does not set) is told the file only as the
// user last saved or approved it: the bytes must have the digest the save
// kept (SavedPromptFile in the automation's state), else the run does not
// start and its error says to save the automation again.
//
// Blocking file reads; no state, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "api/automations/automation.hpp"
#include "base/error.hpp"
#include "engine/automations/defs_file.hpp"
#include "engine/automations/prompt_files.hpp"

namespace tessarin::engine::automations {

// Whether a run of the action may be told only the saved prompt file.
bool needs_saved_prompt(const api::automations::Action& action);

// The file read once and judged: the file parsed from the very bytes whose
// digest matched `saved`; otherwise the text the run fails with, naming
// the file and asking for the automation to be saved again.
Result<PromptFile> read_saved_prompt(const std::filesystem::path& project_folder, std::string_view relative,
                                     const std::optional<SavedPromptFile>& saved);

}  // namespace tessarin::engine::automations
