// Git as the checkout diffs run it: through the engine's git runner
// (confined, argument vectors, no prompt, killed on cancel), with a cap on
// the standard output that is kept. Once the cap is reached git is killed,
// the bytes so far are kept and the result says `truncated`; a killed,
// truncated run is not a failure.
//
// Free coroutines without shared state; any number may run at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/git/git_runner.hpp"

namespace tessarin::harness::process {
class AloneChildren;
}

namespace tessarin::engine::diffs {

using GitEnv = std::vector<std::pair<std::string, std::string>>;

struct CappedOutput {
  std::string bytes;
  bool truncated = false;
};

// How one diff run calls git: the clock of its time limit, the environment
// git starts from (the one the diff's owner was handed) and extra variables
// (a snapshot's private object store).
struct GitCall {
  std::reference_wrapper<const rt::Clock> clock;
  env::Environment base_env;
  GitEnv env = {};
  std::optional<std::string> input = std::nullopt;  // standard input bytes
  // A run that writes the user's index or files, which the engine's death
  // must not cut (see GitOptions::finishes_alone).
  bool finishes_alone = false;
  // keep_filters for a run that writes work tree files, which must come out
  // as the repository means them (the user's Git LFS).
  git::GitTrust trust = git::GitTrust::confined;
  harness::process::AloneChildren* alone_children = nullptr;  // whose wait it is, then
};

// Runs git in `folder`. Fails with "git spawn failed: ..." when git cannot
// be started or does not finish in time, and, when git fails and its output
// was not cut, with "git: " and its trimmed standard error or "git exited "
// and the exit status.
rt::Awaitable<Result<CappedOutput>> run_git_capped(std::filesystem::path folder, std::vector<std::string> args,
                                                   std::size_t cap, GitCall call);

// The same, with git's own failure kept beside the error: its exit status
// and standard error as git wrote them (absent when git did not run, or
// succeeded, or was cut at the cap).
struct GitFailure {
  int raw_status = 0;
  std::string err;
};
struct CappedRun {
  Result<CappedOutput> output;
  std::optional<GitFailure> failure = std::nullopt;
};
rt::Awaitable<CappedRun> run_git_capped_run(std::filesystem::path folder, std::vector<std::string> args,
                                            std::size_t cap, GitCall call);

// The whole outcome (status and both outputs) whatever git's exit; only a
// failed start is an error ("<what> failed: ...").
struct GitProcessOutput {
  int raw_status = 0;
  bool success = false;
  std::string out;
  std::string err;
};
rt::Awaitable<Result<GitProcessOutput>> run_git_outcome(std::filesystem::path folder, std::vector<std::string> args,
                                                        GitCall call);

// Git's standard error as failures show it: invalid UTF-8 replaced, trimmed.
std::string git_error_text(std::string_view err);

}  // namespace tessarin::engine::diffs
