// The user's login-shell environment: captured once per process by running
// the login shell, then offered to executable searches (its PATH) and to
// children (a short fixed list of variables the engine lacks).
//
// `login_env` is safe to call from any thread; the first call runs the
// capture (blocking, up to about 10 seconds) and concurrent callers wait for
// it. Everything here blocks: asynchronous code calls it from blocking
// sections.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "harness/process/command.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::harness::shell_env {

inline constexpr std::string_view begin_marker = "__TESSARIN_SHELL_ENV_BEGIN__";
inline constexpr std::string_view end_marker = "__TESSARIN_SHELL_ENV_END__";

struct LoginShellEnv {
  // Variables of the fixed list, in the order the shell printed them.
  std::vector<std::pair<std::string, std::string>> vars;
  // The login shell's PATH; never empty.
  std::string path;
  friend bool operator==(const LoginShellEnv&, const LoginShellEnv&) = default;
};

// The captured environment, computed once per process by the first call
// from the environment it is given (the engine hands every caller the same
// one); absent when the capture is turned off (TESSARIN_NO_LOGIN_SHELL) or
// failed. The capture is timed on the system clock: it belongs to the
// process, not to any one owner that could hand it a clock.
const std::optional<LoginShellEnv>& login_env(const env::Environment& env);
std::optional<std::string> login_path(const env::Environment& env);

// The capture itself, with the candidates from SHELL, the user database and
// the usual shells, timed by `clock`.
std::optional<LoginShellEnv> capture_login_shell_env(const env::Environment& env, const rt::Clock& clock);

struct CaptureLimits {
  std::chrono::milliseconds overall{10'000};
  std::chrono::milliseconds per_attempt{5'000};
};

// The capture over the given shells, in order, each started from `env`,
// timed by `clock`.
std::optional<LoginShellEnv> capture_with(const std::vector<std::filesystem::path>& shells, const env::Environment& env,
                                          const rt::Clock& clock, CaptureLimits limits = {});

// The shells worth trying: duplicates, "false", "nologin" and files that are
// not executable dropped.
std::vector<std::filesystem::path> login_shell_candidates(std::optional<std::string> shell_var,
                                                          std::optional<std::string> user_db_shell);

// The environment dump between the last begin marker and the end marker
// after it; absent without both markers or without a PATH line.
std::optional<LoginShellEnv> parse_env_dump(std::string_view output);

// Puts the captured variables that `env` lacks into `command`, unless the
// command sets or removes them itself.
void apply_login_vars(process::Command& command, const env::Environment& env);
void apply_login_vars_from(const std::optional<LoginShellEnv>& login, process::Command& command,
                           const env::Environment& env);

}  // namespace tessarin::harness::shell_env
