// The session checkout of a Cloud runner: clones the session's repository
// into its checkout folder and creates the session's own branch there,
// reporting every step to the runner status; on a machine woken with the
// repository in place it only reports the wake. Clone attempts are retried
// after 2, 4 and 8 seconds on the given clock.
//
// One coroutine per engine start. The checkout always marks the status's
// checkout done before it ends. A URL's user-info (a token, a password)
// never reaches a step's text, a log line or the error: it is cut from the
// URL and from git's output before they are shown.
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
#include "base/json/record.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::runner {

// Where the checkout reports its steps (the runner status, whose watchers
// are told of each change). Safe from any thread.
class CheckoutSteps {
public:
  virtual ~CheckoutSteps() = default;
  // Adds a running step; returns its position.
  virtual std::size_t begin_step(std::string key, std::string text, std::optional<std::string> detail) = 0;
  // Ends that step with its final text, an output and whether it went well.
  virtual void finish_step(std::size_t position, std::string text, std::optional<std::string> output, bool ok) = 0;
  // Adds a finished, successful step.
  virtual void record_step(std::string key, std::string text) = 0;
  // The checkout has ended, whichever way.
  virtual void mark_checkout_done() = 0;
};

// The session the runner machine serves.
struct RunnerSession {
  std::string id;
  std::optional<std::string> repo_url;
  std::optional<std::string> path;
  std::optional<std::string> branch;
};
TESSARIN_JSON_RECORD(RunnerSession, "RunnerSession", (id, "id", required), (repo_url, "repoUrl", optional),
                     (path, "path", optional), (branch, "branch", optional));

// One git run: its exit status (0 is success) and its standard error.
struct GitOutcome {
  int exit_code = 0;
  std::string err;
};
// Runs git with these arguments; an error when git could not be started.
using GitRunner = std::function<rt::Awaitable<Result<GitOutcome>>(std::vector<std::string> args)>;

// The real git, started from `base` with GIT_TERMINAL_PROMPT=0 and these
// variables set, both outputs captured.
GitRunner system_git(env::Environment base, std::vector<std::pair<std::string, std::string>> env = {});

struct CheckoutContext {
  CheckoutSteps* status = nullptr;
  std::reference_wrapper<const rt::Clock> clock;
  GitRunner git;
  // Sets up GitHub access for the clone; none, or why it could not.
  std::function<rt::Awaitable<std::optional<std::string>>()> sync_credentials;
};

rt::Awaitable<Result<void>> run_session_checkout(RunnerSession session, CheckoutContext context);

// "tessarin/cloud-" and the first 12 ASCII letters and digits of the id.
std::string session_branch_name(std::string_view session_id);
// "owner/name" for a GitHub URL, else the URL without its user-info.
std::string repo_display_name(std::string_view url);
// The URL without the user-info of its authority.
std::string without_user_info(std::string_view url);
// "4.2s" under a minute, else "1m 15s".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace tessarin::engine::runner
