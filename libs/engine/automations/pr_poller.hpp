// The pull-request poller of one GitHub repository: every period it fetches
// the recently updated pull requests, derives each one's activity against
// the record it kept, sends every pull request with activity in one batch
// on the trigger channel, and keeps the records (at most 200, the smallest
// numbers forgotten first) in memory and in its state file. The first
// fetch without a state file is the baseline and fires nothing. Failed
// fetches back off, doubling up to 30 minutes.
//
// One task per repository; it ends when aborted or when the trigger
// channel's receiver is gone. The batch is sent before the state is saved,
// so a stop in between sends the same activity (same ids) again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/automations/pr_records.hpp"
#include "engine/automations/trigger_batch.hpp"

namespace tessarin::engine::automations {

inline constexpr std::size_t pr_state_limit = 200;
inline constexpr std::chrono::seconds longest_pr_backoff{1800};

struct PrPollOptions {
  std::string repo;
  std::filesystem::path state_file;
  std::chrono::seconds period{180};
  TriggerSender sender;
  std::reference_wrapper<const rt::Clock> clock;
  // What gh starts from.
  env::Environment env;
  // gh by default.
  std::function<rt::Awaitable<Result<PullRequestMap>>(std::string repo)> fetch;
  std::function<rt::Awaitable<std::optional<std::string>>()> login;
};

// The extra sleep after a failed fetch, and the back-off that follows it.
std::pair<std::chrono::seconds, std::chrono::seconds> next_pr_backoff(std::chrono::seconds backoff,
                                                                      std::chrono::seconds period);

rt::Awaitable<void> poll_pull_requests(PrPollOptions options);

}  // namespace tessarin::engine::automations
