// A chat's Claude Code without its project's settings reads none of the
// project's memory itself (`--setting-sources user`): the engine reads the
// chat folder's CLAUDE.md, .claude/CLAUDE.md, .claude/rules and what they
// import, within the checkout (harness/instructions), and hands their text
// with `--append-system-prompt`. What is left out is logged.
//
// Reads the file system (blocking).
#pragma once

#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "harness/adapter/session.hpp"

namespace tessarin::harness::claude {

// `engine`: the engine's environment, which names its data folder.
void add_project_memory(const SessionStart& start, const env::Environment& engine, std::vector<std::string>& args);

}  // namespace tessarin::harness::claude
