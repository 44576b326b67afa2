// Where Claude Code lives on this machine and where it keeps its files: the
// program search, the configuration folder of a session, the credentials
// folder; and the OAuth refresh lock, which every stop of a Claude Code
// process waits for (bounded) so that a refresh in flight is saved first,
// with the stop escalation built on it.
//
// The lookups read the environment passed in and the file system and block
// briefly (the program search may probe versions: call it from the blocking
// pool). The waits are coroutines on the caller's executor, timed by the
// given clock, which must outlive them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::harness::claude {

inline constexpr std::string_view not_found_detail =
    "claude (searched PATH, the login shell's PATH, ~/.claude/local, ~/.local/bin, /opt/homebrew/bin, "
    "/usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; Windows also checks USERPROFILE and explicit "
    "NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; set CLAUDE_CODE_EXECUTABLE to override)";

inline constexpr std::chrono::seconds lock_fresh_for{20};
inline constexpr std::chrono::milliseconds lock_poll_every{150};
inline constexpr std::chrono::seconds refresh_wait_limit{40};

// The program to run: the configured path, else CLAUDE_CODE_EXECUTABLE,
// else the search (PATH, the login shell's PATH, the usual install folders
// and the node managers' folders).
HarnessResult<std::filesystem::path> find_executable(const std::optional<std::filesystem::path>& configured,
                                                     const env::Environment& env, executable::ExecutableCache& cache);
// The fixed candidates after PATH: the two home ones only when HOME is set.
std::vector<std::filesystem::path> executable_candidates(const env::Environment& env);

// Claude Code's configuration folder for a session with this extra
// environment: its CLAUDE_CONFIG_DIR, else its HOME/.claude, else the
// engine's CLAUDE_CONFIG_DIR (in `engine`), else ~/.claude.
std::filesystem::path config_dir(const std::map<std::string, std::string>& env, const env::Environment& engine);
// The credentials folder from the two variables' values (absent: unset),
// else ~/.claude with the home folder of `env`.
std::filesystem::path pick_credentials_dir(const std::optional<std::string>& secure_storage,
                                           const std::optional<std::string>& config, const env::Environment& env);

// The two lock markers of a refresh in flight: ".oauth_refresh.lock" inside
// the folder, and the folder's real path with ".lock" appended.
std::array<std::filesystem::path, 2> refresh_lock_paths(const std::filesystem::path& credentials);
// The age of a marker (a future time counts as 0); absent when it does not
// exist or cannot be examined.
std::optional<std::chrono::seconds> lock_age(const std::filesystem::path& marker);
// Whether a marker younger than 20 s exists now.
bool refresh_in_flight(const std::filesystem::path& credentials);
// Waits until no marker is held (true) or `limit` passed (false, logged).
rt::Awaitable<bool> wait_for_login_refresh(std::filesystem::path credentials, rt::Duration limit,
                                           const rt::Clock& clock);

// After a shutdown interrupt: waits `interrupt_delay`, the refresh lock,
// sends SIGTERM, waits `kill_grace`, the refresh lock again, sends SIGKILL.
// Abort it to cancel what has not happened yet.
rt::Awaitable<void> stop_escalation(std::filesystem::path credentials, rt::Duration interrupt_delay,
                                    rt::Duration kill_grace, process::SignalTarget target, const rt::Clock& clock);

}  // namespace tessarin::harness::claude
