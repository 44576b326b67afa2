// The git runner: every git command of the engine goes through here. The
// program is "git" from the engine's PATH, started with an argument vector
// (never a shell), standard input from the null device, GIT_TERMINAL_PROMPT=0
// so that it never waits for a password, as the leader of its own session
// and process group, and within a time limit on the given clock. A git cut
// before its end (its call cancelled, out of time or past its output cap,
// the engine stopping or dying) is stopped the way git cleans up after
// itself, its whole group with it (git_stop.hpp).
//
// Git runs in folders that agents can write to, so by default (`confined`)
// git runs no program that the repository's own configuration names (its
// .git/config, a worktree's config and what they include, a submodule's):
// the fsmonitor hook, hooks, external diff and textconv drivers, content
// filters, signature checks, transports (upload-pack, SSH command, proxy,
// ext:: and fd::), credential helpers and askpass. The same settings from the
// user's global and system configuration keep working where a command needs
// them (a fetch's SSH command and credential helper); git_confinement.hpp
// says which. The git that acts reads a frozen copy of the configuration
// that was judged, never the live files again (frozen_config.hpp), the gits
// that make or move git folders too (git_folder_writes.hpp). An agent
// in a sandbox thus cannot get the engine to run its commands outside it.
//
// Free coroutines without shared state: any number may run at once, on any
// executor of the runtime; no thread is blocked while git runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::harness::process {
class AloneChildren;
}

namespace tessarin::engine::git {

// Commands that may move a whole repository over the network (clone, fetch).
inline constexpr rt::Duration git_time_limit = std::chrono::minutes(10);
// Local queries (rev-parse, branch, status, log, ...).
inline constexpr rt::Duration git_query_time_limit = std::chrono::minutes(2);

// How much of the checkout's own configuration git may act on.
enum class GitTrust {
  // Nothing that the repository's configuration names is run: the first
  // argument must be the git subcommand (diff, log, show and blame get
  // --no-ext-diff / --no-textconv; diff and status leave submodules' work
  // trees alone; fetch does not recurse into submodules; commands that read
  // or write work tree files get every content filter emptied). A fetch
  // whose remote URL only the repository rewrites (url.<base>.insteadOf) is
  // refused by name.
  confined,
  // As confined, but the content filters of the user's own configuration
  // run: a checkout whose files must come out as the repository means them
  // (Git LFS), such as a branch switch or a new worktree.
  keep_filters,
  // The command line as given, for git that reads no repository an agent
  // could write (a clone into a fresh folder, the user's global settings).
  as_given,
};

struct GitOptions {
  GitTrust trust = GitTrust::confined;
  rt::Duration time_limit = git_time_limit;
  // The clock of the time limit. It must outlive the call.
  std::reference_wrapper<const rt::Clock> clock;
  // The environment git starts from: the one its caller was handed.
  env::Environment base_env;
  // Variables added to git's environment, after the runner's own.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Keep at most this many bytes of standard output: once more arrives,
  // git is stopped and the output is marked `truncated` (a huge diff costs
  // no more than its cap).
  std::optional<std::size_t> stdout_cap = std::nullopt;
  // Written to git's standard input, which is then closed; the null device
  // when absent.
  std::optional<std::string> input = std::nullopt;
  // For a git that writes the user's index or work tree (a discard, a
  // switch): it goes on to its end when the engine dies, or when the call is
  // dropped, rather than leave its index lock and half the files. Its
  // outputs go to memory files (a pipe with nobody reading would break or
  // fill), and one that runs out of time gets SIGTERM, on which git removes
  // its locks. No output cap. The wait is `alone_children`'s, which notes
  // the git and holds `folder` (required) against writers until it ended.
  // The settings it writes reach the repository when it ends, whether or
  // not the call still waits, or at the next start (settings_carry.hpp).
  bool finishes_alone = false;
  harness::process::AloneChildren* alone_children = nullptr;
};

// The value of `name` that git inherits when it starts from `base`, as the
// runner starts it: what the runner's own variables are added to.
std::optional<std::string> git_inherited_env(const env::Environment& base, std::string_view name);

// The options of a local query on `clock`, git starting from `base_env`.
GitOptions query_options(const rt::Clock& clock, env::Environment base_env);

// What git left behind: its raw wait status and both outputs as bytes.
struct GitOutput {
  int raw_status = 0;
  std::string out;
  std::string err;
  // Standard output reached GitOptions::stdout_cap and git was stopped:
  // `out` holds the first cap bytes and the exit status is the stop's.
  bool truncated = false;
  bool success() const noexcept;
};

// Runs git in `folder` (the engine's own working folder when absent) and
// gathers both outputs whole (standard output up to its cap, when set). Fails only when git cannot be started
// ("git [\"a\", \"b\"] in Some(\"folder\") failed to start: ...") or does not
// finish in time ("git a timed out after N s"); an unsuccessful exit is an
// output like any other.
rt::Awaitable<Result<GitOutput>> run_git(std::optional<std::filesystem::path> folder, std::vector<std::string> args,
                                         GitOptions options);

// The environment that gives a git which another program starts in `folder`
// (gh runs git in the folder it is given) the confinement of
// GitTrust::confined: no program the repository's configuration names (every
// content filter emptied), no prompt and no optional locks. Lists the
// folder's configuration with a confined git.
// `base` is the environment that program starts from.
rt::Awaitable<Result<std::vector<std::pair<std::string, std::string>>>> confined_git_environment(
    std::optional<std::filesystem::path> folder, env::Environment base, const rt::Clock& clock);

// The runner as the repository code uses it: the trimmed standard output on
// success; otherwise "git: " and git's trimmed standard error, or, when git
// said nothing, "git a failed (exit status: 1)" with the first argument.
rt::Awaitable<Result<std::string>> git(std::optional<std::filesystem::path> folder, std::vector<std::string> args,
                                       GitOptions options);

// What git() makes of an output of `subcommand`.
Result<std::string> git_outcome(std::string_view subcommand, const GitOutput& ran);

// An argument list for a git call. Inside a coroutine, GCC 12 cannot build
// a braced list of texts within a co_await expression ("array used as
// initializer"); this builds it in a plain function instead.
template <class... Arg>
std::vector<std::string> git_args(Arg&&... arg) {
  std::vector<std::string> out;
  out.reserve(sizeof...(arg));
  (out.emplace_back(std::forward<Arg>(arg)), ...);
  return out;
}

// Git's output as text: invalid UTF-8 replaced by U+FFFD, Unicode white
// space trimmed at both ends.
std::string git_text(std::string_view bytes);

// A wait status as failures show it: "exit status: 1", "signal: 9 (SIGKILL)",
// with " (core dumped)" when a core was dumped.
std::string git_exit_status_text(int raw_status);

// A ref, branch or remote name that came from outside (a request, a
// checkout's configuration) and goes onto git's command line: refused when
// it begins with "-", which git would read as an option.
Result<void> check_outside_ref(std::string_view ref);

}  // namespace tessarin::engine::git
