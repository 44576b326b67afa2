// A chat's Codex reads none of the project's AGENTS.md files itself
// (`project_doc_max_bytes` 0): the engine reads them as Codex would find
// them, within the checkout (harness/instructions), and hands their text
// as the thread's developer instructions, after the user's own.
//
// Nor, with the project's own agent settings off, does it read anything of
// the project that runs or tells it something: the user may have trusted
// the project in their own `~/.codex/config.toml`, which would load the
// project's `.codex/config.toml` (its MCP servers, hooks, developer
// instructions), and Codex lists the skills of the checkout's
// `.agents/skills` (folder links there followed) to the model on every
// turn, trust or none. The engine's choice for the project is the one that
// counts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"

namespace tessarin::harness::codex {

// `params` of thread/start or thread/resume with Codex's own reading off
// and the project's text (none: no text) after the user's instructions.
void hand_project_docs(json::Value& params, const std::optional<std::string>& user_instructions,
                       const std::string& project_text);

// The thread's `config` overrides that keep the project out, with its own
// settings off: every folder from `cwd` up to `/` untrusted, and every
// folder from `resolved` (the same folder with its links resolved; empty:
// none) up to `/` too, since Codex looks the project up by where the folder
// leads (Codex takes the decision of the nearest folder that has one, so
// this overrules a trust the user gave the project, or a linked worktree's
// main checkout, by whichever spelling; the user's file is not written),
// and no skill list in the model's instructions. Codex reads the
// repository's skills again at every turn and has no switch for them
// alone, so the list goes whole; a skill the user picks is still handed as
// its own input item. Pure.
void keep_project_out(json::Object& config, const std::string& cwd, const std::filesystem::path& resolved);

// `cwd` with its links resolved, or empty where it cannot be. Reads the
// file system (blocking).
std::filesystem::path resolved_folder(const std::string& cwd);

// The project's text for a chat in `cwd`; logs what is left out. Reads the
// file system (blocking).
std::string read_project_docs(const std::string& cwd, std::string_view program, const env::Environment& env);

}  // namespace tessarin::harness::codex
