// The source-control service: what the change-request handlers share. The
// command runner that runs gh, the request cache of GitHub answers, the
// board's disk cache and the GitHub account that gh is signed in with
// (asked again after 30 seconds).
//
// Built once by the assembly, shared as a handle by the handlers; safe for
// concurrent use from any task. Its fetch tasks end at `shutdown`. Blocking
// disk work goes to the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"
#include "engine/source_control/change_request_store.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/request_cache.hpp"

namespace tessarin::engine::source_control {

struct SourceControlOptions {
  std::shared_ptr<CommandRunner> runner;
  std::shared_ptr<ChangeRequestStore> store;
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  env::Environment env;  // the engine's own (GH_TOKEN, GITHUB_TOKEN)
};

class SourceControl {
public:
  explicit SourceControl(SourceControlOptions options);
  SourceControl(const SourceControl&) = delete;
  SourceControl& operator=(const SourceControl&) = delete;

  CommandRunner& runner() noexcept { return *runner_; }
  const std::shared_ptr<CommandRunner>& runner_handle() const noexcept { return runner_; }
  ChangeRequestStore& store() noexcept { return *store_; }
  RequestCache& cache() noexcept { return cache_; }
  const rt::Clock& clock() const noexcept { return clock_; }

  // The GitHub login of the disk cache: none when a token variable holds a
  // value (gh then signs in with it, and its pages are nobody's), or when
  // `gh config get user` names no valid login. One lookup at a time; an
  // answer, login or none, is reused for 30 seconds.
  rt::Awaitable<std::optional<std::string>> github_login();

  rt::Awaitable<void> shutdown();

private:
  struct LoginLookup {
    rt::Instant looked_up_at;
    std::optional<std::string> login;
  };

  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<ChangeRequestStore> store_;
  const rt::Clock& clock_;
  bool token_in_env_ = false;
  rt::AsyncMutex login_lock_;
  std::optional<LoginLookup> login_;  // under login_lock_
  RequestCache cache_;
};

// A login as gh prints it: 1 to 39 ASCII letters, digits or "-".
bool is_github_login(std::string_view text);

}  // namespace tessarin::engine::source_control
