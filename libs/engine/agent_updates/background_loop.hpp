// Keeping the update states fresh without being asked: every agent checked
// at start and about every six hours (sooner, with a doubling back-off,
// after a pass in which an agent failed), every five minutes the agents
// whose programs changed on disk, and the automatic update of agents set
// to "auto-when-idle" once a check finds one they can apply.
//
// One loop task per service, on the service's clock, ending when the
// service's token is cancelled.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engine/agent_updates/harness_updates.hpp"

namespace tessarin::engine::agent_updates {

inline constexpr std::chrono::seconds failed_pass_delay{300};
inline constexpr std::chrono::seconds max_failed_pass_delay{21600};
inline constexpr std::chrono::seconds change_watch_period{300};

// The wait after a pass without failures: 21601 s plus |now_ms| mod 1800 s.
std::chrono::seconds quiet_pass_wait(std::int64_t now_ms);

rt::Awaitable<void> background_update_loop(std::shared_ptr<HarnessUpdates> updates);
// The enabled agents whose program differs from what the last check saw.
rt::Awaitable<std::vector<HarnessKind>> changed_agent_kinds(std::shared_ptr<HarnessUpdates> updates);
rt::Awaitable<void> check_changed_agents(std::shared_ptr<HarnessUpdates> updates);
rt::Awaitable<void> automatic_update_task(std::shared_ptr<HarnessUpdates> updates, HarnessKind kind);

}  // namespace tessarin::engine::agent_updates
