// Where agents keep their sign-in state, and the Codex sign-in command: the
// Claude Code credentials folder of a child, the Antigravity agent's Gemini
// home (with "~" and "~user" expansion through the user database) and the
// command that signs the Codex CLI in with a given home folder.
//
// Read the environment passed in, the current folder and the user database;
// safe from any thread. `login_command` may wait for the login-shell capture:
// call it from a blocking section.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/process/command.hpp"

namespace tessarin::harness {

namespace claude {
// The folder a Claude Code child keeps its credentials in:
// CLAUDE_SECURESTORAGE_CONFIG_DIR, else CLAUDE_CONFIG_DIR, each looked up in
// `overrides` (the child's extra environment) before the engine's own
// (`env`). The first variable found decides, even when empty: then it is
// ~/.claude.
std::filesystem::path credentials_dir(const std::map<std::string, std::string>& overrides,
                                      const env::Environment& env);
}  // namespace claude

namespace antigravity_paths {
// The Gemini home of the Antigravity agent, always absolute: GEMINI_HOME (or
// "~/.gemini") with "~" expanded, below the HOME folder when relative.
HarnessResult<std::filesystem::path> gemini_home(const env::Environment& env);
// `path` with a leading "~" (using `home`) or "~name" (the user database)
// replaced; any other path unchanged.
HarnessResult<std::filesystem::path> expand_home(const std::filesystem::path& path,
                                                 const std::optional<std::string>& home);
// The home folder of the account `name`, or of the current account, from
// the user database.
HarnessResult<std::filesystem::path> user_home(std::optional<std::string_view> name);
}  // namespace antigravity_paths

namespace codex {
// How the Codex CLI is found when no program path is configured; the Codex
// adapter supplies it, and its error is passed on unchanged.
using ResolveProgram = std::function<HarnessResult<std::filesystem::path>()>;

// `codex login` with `home` as CODEX_HOME and the program's own folder first
// on its PATH (then `env`'s); streams and start are the caller's.
HarnessResult<process::Command> login_command(const std::filesystem::path& home, const ResolveProgram& resolve,
                                              const env::Environment& env);
}  // namespace codex

}  // namespace tessarin::harness
