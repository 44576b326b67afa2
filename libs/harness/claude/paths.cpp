/*
 * Resolves the program and its folders through ordered fallbacks, and judges from the age of two
 * marker files whether a login refresh is running. The refresh functions build on each other:
 * refresh_lock_paths names the markers, lock_age dates them, refresh_in_flight compares the ages
 * with lock_fresh_for, wait_for_login_refresh polls that, and stop_escalation waits on it before
 * each signal. No result is kept between polls, so each one looks at the disk again.
 */
#include "harness/claude/paths.hpp"

#include <signal.h>
#include <sys/stat.h>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/time/clock.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/launch/explicit_path.hpp"

namespace tessarin::harness::claude {

namespace {

constexpr std::string_view log_target = "tessarin_harness::claude";

// Keeps the check's own message in the error, so a wrong explicit path is reported as such.
HarnessResult<std::filesystem::path> require(const std::filesystem::path& path) {
  auto found = executable::require_existing(path);
  if (!found) return harness_fail(HarnessError::binary_not_found(found.error().message()));
  return *found;
}

// An empty value counts as unset, so config_dir falls through to its next source.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<std::filesystem::path> executable_candidates(const env::Environment& env) {
  std::vector<std::filesystem::path> out;
  if (auto home = home_dir_from_env(env)) {
    out.push_back(*home / ".claude" / "local" / "claude");
    out.push_back(*home / ".local" / "bin" / "claude");
  }
  out.emplace_back("/opt/homebrew/bin/claude");
  out.emplace_back("/usr/local/bin/claude");
  return out;
}

HarnessResult<std::filesystem::path> find_executable(const std::optional<std::filesystem::path>& configured,
                                                     const env::Environment& env, executable::ExecutableCache& cache) {
  // An explicit path ends the lookup even when it is bad: the error is returned and the search
  // below is not tried.
  if (configured) return require(*configured);
  if (auto over = env.non_empty("CLAUDE_CODE_EXECUTABLE")) return require(*over);
  auto found = npm_tools::find_executable("claude", executable_candidates(env), env, cache);
  if (!found) return harness_fail(HarnessError::binary_not_found(std::string(not_found_detail)));
  // A .cmd or .bat hit is a launcher script, so the real program below the same folder is
  // preferred: tools/claude.CMD leads to
  // tools/node_modules/@anthropic-ai/claude-code/bin/claude.exe. If that file is not there, the
  // script itself is returned.
  const std::string ext = text::ascii_lower(found->extension().string());
  if (ext == ".cmd" || ext == ".bat") {
    auto exe = found->parent_path() / "node_modules" / "@anthropic-ai" / "claude-code" / "bin" / "claude.exe";
    std::error_code ec;
    if (std::filesystem::is_regular_file(exe, ec)) return exe;
  }
  return *found;
}

std::filesystem::path config_dir(const std::map<std::string, std::string>& env, const env::Environment& engine) {
  if (auto dir = non_empty(env, "CLAUDE_CONFIG_DIR")) return *dir;
  // The session's HOME goes before the engine's CLAUDE_CONFIG_DIR: with HOME=/a here and
  // CLAUDE_CONFIG_DIR=/b in the engine, the result is /a/.claude.
  if (auto home = non_empty(env, "HOME")) return std::filesystem::path(*home) / ".claude";
  if (auto dir = engine.non_empty("CLAUDE_CONFIG_DIR")) return *dir;
  return home_dir_or_dot(engine) / ".claude";
}

std::filesystem::path pick_credentials_dir(const std::optional<std::string>& secure_storage,
                                           const std::optional<std::string>& config, const env::Environment& env) {
  // Present but empty is not the same as absent: an empty secure_storage with config "/c" gives
  // ~/.claude, and only an absent one lets config decide.
  if (secure_storage) {
    if (!secure_storage->empty()) return *secure_storage;
    return home_dir_or_dot(env) / ".claude";
  }
  if (config && !config->empty()) return *config;
  return home_dir_or_dot(env) / ".claude";
}

std::array<std::filesystem::path, 2> refresh_lock_paths(const std::filesystem::path& credentials) {
  std::error_code ec;
  auto real = std::filesystem::canonical(credentials, ec);
  // canonical fails for a folder that does not exist; the path as given then serves for the second
  // marker.
  if (ec) real = credentials;
  // Trailing slashes must go, or the marker would be named inside the folder: "/u/.claude/" has to
  // give "/u/.claude.lock", not "/u/.claude/.lock".
  std::string beside = real.native();
  while (beside.size() > 1 && beside.back() == '/') beside.pop_back();
  return {credentials / ".oauth_refresh.lock", std::filesystem::path(beside + ".lock")};
}

std::optional<std::chrono::seconds> lock_age(const std::filesystem::path& marker) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const auto now = now_timestamp();
  if (modified >= now) return std::chrono::seconds(0);
  // The cast drops fractions, so a marker 19.9 s old counts as 19 and is still fresh.
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified);
}

// A marker of 20 s or more is ignored, so one left behind by a dead process cannot hold up a stop
// for long.
bool refresh_in_flight(const std::filesystem::path& credentials) {
  for (const auto& marker : refresh_lock_paths(credentials))
    if (auto age = lock_age(marker); age && *age < lock_fresh_for) return true;
  return false;
}

rt::Awaitable<bool> wait_for_login_refresh(std::filesystem::path credentials, rt::Duration limit,
                                           const rt::Clock& clock) {
  const auto deadline = clock.now() + limit;
  bool logged = false;
  for (;;) {
    // Checked before the deadline, so even a zero limit gives true when no marker is held.
    if (!refresh_in_flight(credentials)) co_return true;
    if (clock.now() >= deadline) {
      LOG_WARN(log_target, "Claude login refresh still in flight; proceeding", {"dir", credentials.string()});
      co_return false;
    }
    if (!logged) {
      LOG_INFO(log_target, "waiting for an in-flight Claude login refresh to be saved", {"dir", credentials.string()});
      logged = true;
    }
    co_await rt::sleep(clock, lock_poll_every);
  }
}

rt::Awaitable<void> stop_escalation(std::filesystem::path credentials, rt::Duration interrupt_delay,
                                    rt::Duration kill_grace, process::SignalTarget target, const rt::Clock& clock) {
  co_await rt::sleep(clock, interrupt_delay);
  auto first = wait_for_login_refresh(credentials, refresh_wait_limit, clock);
  // The answer is ignored on purpose of the bound: SIGTERM goes out after at most about
  // refresh_wait_limit, even with the marker still held. The same holds for SIGKILL below.
  co_await std::move(first);
  process::send_signal(target, SIGTERM);
  co_await rt::sleep(clock, kill_grace);
  auto second = wait_for_login_refresh(credentials, refresh_wait_limit, clock);
  co_await std::move(second);
  process::send_signal(target, SIGKILL);
}

}  // namespace tessarin::harness::claude
