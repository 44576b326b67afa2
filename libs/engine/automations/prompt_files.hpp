// Prompt files: Markdown files under a project's ".tessarin/automations"
// folder with optional front matter (name, description) before the body.
//
// Blocking file reads; no state, safe from any thread. A file is opened
// beneath the project folder with no link followed anywhere on the way, so
// a link planted in the project cannot read a file outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies/lists.hpp"
#include "base/error.hpp"

namespace tessarin::engine::automations {

inline constexpr std::string_view prompt_folder = ".tessarin/automations";
inline constexpr std::size_t prompt_file_limit = 32768;

using PromptFile = api::AutomationPromptFile;

// The file at `relative` (as passed, below the project folder); failures are
// the user-facing texts ("... is missing", "... is too long", "Prompt files
// live in .tessarin/automations/ and end in .md").
Result<PromptFile> read_prompt_file(const std::filesystem::path& project_folder, std::string_view relative);
// The same file's bytes as read, valid UTF-8, with the same failures: for a
// caller that judges the bytes before it parses them.
Result<std::string> read_prompt_bytes(const std::filesystem::path& project_folder, std::string_view relative);
// What the engine keeps of a prompt file's bytes to know them again.
std::string prompt_digest(std::string_view bytes);

// The front matter's name and description, and the trimmed body.
PromptFile parse_prompt_text(std::string_view relative, std::string_view text);

// Up to 200 of the folder's ".md" files, unreadable ones logged and left out,
// sorted by path; an unlistable folder gives none.
std::vector<PromptFile> list_prompt_files(const std::filesystem::path& project_folder);

}  // namespace tessarin::engine::automations
