// The engine's own temporary folder: `tmp` in the data folder, the one place
// for every file or folder the engine makes for a program to read, run or
// load (git's frozen copies and what lies beside them, a project action's
// script, an agent program's bridge, configuration or catalog copy, a
// probe's working folder). The system's temporary folder is no place for
// them: an agent whose sandbox lets it write there can list it and rewrite a
// file between the engine's write and the program's read, whatever its name.
// Nothing of an agent's sandbox names the data folder, and nothing here lies
// below its folders that agents do write (`scratch`, `worktrees`, `repos`).
//
// Every entry is named `<label>-<pid>-<n>[suffix]` after the process that
// made it, so that a start removes what a process that is gone left
// (`sweep_engine_temp`) and never what a live one still uses.
//
// Blocking calls, stateless but for a process-wide counter; safe from any
// thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::fs {

inline constexpr std::string_view engine_temp_name = "tmp";

// `<data>/tmp`, made 0700 with its missing parents when it is not there.
// Refused when it is a link or not a folder of this user's that nobody else
// may enter; fails with "HOME not set" where no data folder can be named.
Result<std::filesystem::path> engine_temp_root(const env::Environment& env);

// A new folder of 0700 in the engine's temporary folder. The label's
// characters other than ASCII letters and digits become "-". The error
// names the folder and the system's cause ("No space left on device").
Result<std::filesystem::path> make_engine_temp_dir(std::string_view label, const env::Environment& env);

// A new file of `mode` (0600 unless told) in the engine's temporary folder,
// holding `content` whole, made exclusively (never through a link).
Result<std::filesystem::path> write_engine_temp_file(std::string_view label, std::string_view suffix,
                                                     std::string_view content, const env::Environment& env,
                                                     mode_t mode = 0600);

// The pid an entry's name was made with, when it is named as entries here
// are.
std::optional<pid_t> engine_temp_owner(std::string_view name);

// Removes every entry of the engine's temporary folder whose process is
// gone (and nothing else: an entry not named as this facility names them is
// left alone). For a start. Returns how many were removed.
std::size_t sweep_engine_temp(const env::Environment& env);

// A place of its own in the engine's temporary folder, `<data>/tmp/<place>`
// (a plain name with no "-<digits>" in it, which no sweep reads as an
// owner), made and checked as the folder is. For entries that are still
// needed once the process that made them is gone (git's copies: a git
// left to finish alone reads its copy after the engine that made it was
// killed): sweep_engine_temp leaves a place whole, and the place's owner
// sweeps it (sweep_engine_temp_place) when it knows none is.
Result<std::filesystem::path> engine_temp_place(std::string_view place, const env::Environment& env);

// Where engine_temp_place puts `place`, neither made nor checked: to judge
// whether a path a note names lies there.
Result<std::filesystem::path> engine_temp_place_path(std::string_view place, const env::Environment& env);

// make_engine_temp_dir in such a place (`folder` as engine_temp_place gave
// it).
Result<std::filesystem::path> make_engine_temp_dir_in(const std::filesystem::path& folder, std::string_view label);

// sweep_engine_temp of such a place: every entry whose process is gone.
std::size_t sweep_engine_temp_place(const std::filesystem::path& folder);

}  // namespace tessarin::fs
