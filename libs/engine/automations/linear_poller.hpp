// The Linear issue poller: every 120 s it asks Linear for the issues
// created after `since` (at most 50), sends them, oldest first, in one
// batch on the trigger channel and then moves `since` to the newest one in
// its state file. Sending first means a stop in between sends those issues
// again at the next start, where their "linear:" event ids drop them,
// instead of losing them. Without a saved `since` it starts from now.
// Failures back off, doubling up to 30 minutes.
//
// At most one task per engine; it ends when aborted or when the trigger
// channel's receiver is gone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/runtime/clock.hpp"
#include "engine/automations/linear_client.hpp"
#include "engine/automations/trigger_batch.hpp"

namespace tessarin::engine::automations {

inline constexpr std::chrono::seconds linear_poll_period{120};

struct LinearPollOptions {
  std::filesystem::path state_file;
  // The Authorization value before every poll.
  std::function<rt::Awaitable<Result<std::string>>()> authorization;
  TriggerSender sender;
  std::reference_wrapper<const rt::Clock> clock;
  std::function<Timestamp()> now = now_timestamp;
  // The new issues after `since`; Linear's API by default.
  std::function<rt::Awaitable<Result<std::vector<LinearIssueInfo>>>(std::string credential, Timestamp since)> fetch;
  LinearEndpoints endpoints;
};

std::string linear_state_json(Timestamp since);
std::optional<Timestamp> linear_state_since(std::string_view text);

// The issues of a reply's data, oldest first (stable).
std::vector<LinearIssueInfo> issues_of(const json::Value& data);

rt::Awaitable<void> poll_linear_issues(LinearPollOptions options);

}  // namespace tessarin::engine::automations
