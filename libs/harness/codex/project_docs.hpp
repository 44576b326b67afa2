// A chat's Codex reads none of the project's AGENTS.md files itself
// (`project_doc_max_bytes` 0): the engine reads them as Codex would find
// them, within the checkout (harness/instructions), and hands their text
// as the thread's developer instructions, after the user's own.
#pragma once

#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"

namespace tessarin::harness::codex {

// `params` of thread/start or thread/resume with Codex's own reading off
// and the project's text (none: no text) after the user's instructions.
void hand_project_docs(json::Value& params, const std::optional<std::string>& user_instructions,
                       const std::string& project_text);

// The project's text for a chat in `cwd`; logs what is left out. Reads the
// file system (blocking).
std::string read_project_docs(const std::string& cwd, std::string_view program, const env::Environment& env);

}  // namespace tessarin::harness::codex
