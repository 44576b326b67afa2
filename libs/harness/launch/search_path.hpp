// The PATH of the children the harness starts: the program's own folder,
// the engine's PATH and the login shell's PATH merged in a fixed order, plus
// the captured login variables.
//
// Pure functions except where noted; `set_search_path` and
// `apply_login_environment` read the environment passed in and may wait for
// the login-shell capture (blocking).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "harness/process/command.hpp"

namespace tessarin::harness {

namespace process {

// True when `path_value` is absent or each entry is empty or a standard
// system folder: a desktop launcher's bare PATH.
bool is_system_only_path(const std::optional<std::string>& path_value);

// The entries with later duplicates removed, comparing as paths (a trailing
// or doubled "/" makes no difference).
std::vector<std::string> merge_search_path(const std::vector<std::string>& entries);

// The merged PATH value for a child: the program's folder (when given and
// not empty), then the engine's and the login shell's entries, the login
// shell's first when the engine's PATH is system-only. Absent when an entry
// holds ":" and cannot be joined.
std::optional<std::string> search_path_value(std::optional<std::string> program_dir,
                                             const std::optional<std::string>& engine_path,
                                             const std::optional<std::string>& login_path);

// Sets the command's PATH for running `program` (the engine's PATH taken
// from `env`), and the captured login variables `env` lacks.
void set_search_path(Command& command, std::string_view program, const env::Environment& env);

// A command for `program`, starting from `env`, whose standard input is the
// null device and whose process is killed when its child handle is dropped.
Command null_stdin_command(std::string program, env::Environment env);

}  // namespace process

namespace shell_env {

// `process::set_search_path` without a program folder, for children that
// run no agent program.
void apply_login_environment(process::Command& command, const env::Environment& env);

}  // namespace shell_env

// Sets TEMP, TMP and TMPDIR of the command to `folder`.
void set_temp_env(const std::string& folder, process::Command& command);

}  // namespace tessarin::harness
