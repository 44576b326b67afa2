// A repository whose work tree holds large tracked files named as git
// names its locks (`deps/yarn.lock`), one in the repository and one in a
// submodule, each with uncommitted content of its committed size, so that
// every diff and status of either checkout hashes it again: for the tests
// that stop a git while it hashes one. `caught_hashing` waits for a git to
// hold the file open and freezes it there (SIGSTOP), so that a test drops
// the call at that very point; the guard's own freeze and SIGCONT then take
// over.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::git::testing {

struct TrackedLockFiles {
  // Large enough that git hashes it for a good while.
  static constexpr std::size_t size = 96u << 20;
  std::filesystem::path repo;
  std::filesystem::path submodule;
  std::string uncommitted = std::string(size, 'b');

  explicit TrackedLockFiles(const std::filesystem::path& folder)
      : repo(folder / "repo"), submodule(folder / "repo" / "sub") {
    const auto origin = folder / "sub-origin";
    for (const auto& at : {repo, origin}) {
      test::committed_checkout(at);
      test::write_file(at / "deps" / "yarn.lock", std::string(size, 'a'));
      test::commit_all(at, "deps");
    }
    test::git_ok(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.string(), "sub"});
    test::commit_all(repo, "sub");
    repo = std::filesystem::canonical(repo);
    submodule = std::filesystem::canonical(submodule);
    for (const auto& at : {repo, submodule}) test::write_file(at / "deps" / "yarn.lock", uncommitted);
  }

  // Whether the checkout's `deps/yarn.lock` is there with its uncommitted
  // content.
  bool kept(const std::filesystem::path& checkout) const {
    return test::read_file(checkout / "deps" / "yarn.lock") == uncommitted;
  }

  // Its uncommitted content written again where a cut lost it, so that the
  // next case starts as this one did.
  void restore(const std::filesystem::path& checkout) const {
    if (!kept(checkout)) test::write_file(checkout / "deps" / "yarn.lock", uncommitted);
  }
};

// Whether process `pid` holds `file` open.
inline bool holds(pid_t pid, const std::filesystem::path& file) {
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    std::error_code ec;
    if (entry->d_name[0] != '.' && std::filesystem::read_symlink(fds / entry->d_name, ec) == file && !ec) found = true;
  }
  ::closedir(dir);
  return found;
}

// Whether process `pid` is stopped, or gone.
inline bool stopped(pid_t pid) {
  const auto text = test::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || text.size() < close + 3) return true;
  const char state = text[close + 2];
  return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// Whether process `pid` is a `git <command>` (its arguments hold it).
inline bool runs_command(pid_t pid, std::string_view command) {
  const auto line = test::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
  for (std::size_t at = 0; at < line.size();) {
    const auto end = std::min(line.find('\0', at), line.size());
    if (std::string_view(line).substr(at, end - at) == command) return true;
    at = end + 1;
  }
  return false;
}

// The parent of process `pid`; none once it is gone.
inline std::optional<pid_t> parent_of(pid_t pid) {
  const auto text = test::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || text.size() < close + 4) return std::nullopt;
  return static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
}

// Whether process `pid` is a git that `runner` started itself, under the
// guard it starts each git under: not a git another git started (a
// status's look into a submodule), nor one of another program's.
inline bool started_by(pid_t pid, pid_t runner) {
  const auto guard = parent_of(pid);
  if (!guard) return false;
  const auto name = test::read_file(std::filesystem::path("/proc") / std::to_string(*guard) / "comm");
  return name.starts_with("tessarin-git") && parent_of(*guard) == runner;
}

// A `git <command>` working in `checkout` that `runner` started and that
// holds `file` open; none yet.
inline std::optional<pid_t> holder_of(const std::filesystem::path& file, const std::filesystem::path& checkout,
                                      std::string_view command, pid_t runner) {
  std::optional<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code cwd_ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", cwd_ec) != checkout || cwd_ec) continue;
    const pid_t pid = std::stoi(name);
    if (holds(pid, file) && runs_command(pid, command) && started_by(pid, runner)) out = pid;
  }
  return out;
}

// Whether any process works in `checkout`; with `gits_only`, any git or
// guard of one (an agent's session may work there too).
inline bool anything_runs_in(const std::filesystem::path& checkout, bool gits_only = false) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code cwd_ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", cwd_ec) != checkout || cwd_ec) continue;
    const auto name = test::read_file(entry.path() / "comm");
    if (!gits_only || name.starts_with("git") || name.starts_with("tessarin-git")) return true;
  }
  return false;
}

// Whether a git (or its guard) works in `checkout`.
inline bool gits_run_in(const std::filesystem::path& checkout) { return anything_runs_in(checkout, true); }

// Waits, running `step` between looks, until a `git <command>` that
// `runner` started, working in `checkout`, holds `file` open, and freezes it
// while it still does: its pid, or none when no such git was seen to hash
// it before `done` said the call ended. The caller sees to it that `runner`
// starts no git there but its call's.
template <class Step, class Done>
std::optional<pid_t> caught_hashing(const std::filesystem::path& file, const std::filesystem::path& checkout,
                                    std::string_view command, pid_t runner, Step&& step, Done&& done) {
  while (!done()) {
    step();
    const auto pid = holder_of(file, checkout, command, runner);
    if (!pid) continue;
    ::kill(*pid, SIGSTOP);
    if (test::eventually([&] { return stopped(*pid); }) && holds(*pid, file)) return pid;
    ::kill(*pid, SIGCONT);
  }
  return std::nullopt;
}

}  // namespace tessarin::engine::git::testing
