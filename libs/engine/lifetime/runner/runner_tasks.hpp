// The two tasks of a Cloud runner: the session checkout (the session from
// the edge, GitHub access from the vault grant through `sync_credentials`,
// then the clone) and the
// heartbeat that tells the edge how many runs and remote clients are live,
// once at start and then every `interval`, and at each beat tells activity
// from idleness by the calls that did work since the last one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/lifetime/runner/runner_edge.hpp"

namespace tessarin::engine::runner {

// `sync_credentials`: the credentials service's sync (none, or why GitHub
// access is not set up).
rt::Awaitable<void> runner_checkout_task(std::shared_ptr<RunnerEdge> edge, std::shared_ptr<CheckoutSteps> status,
                                         std::function<rt::Awaitable<std::optional<std::string>>()> sync_credentials,
                                         GitRunner git, const rt::Clock& clock);

// `clients`: how many remote clients are connected to this runner now.
// `calls`: how many calls that do work the device room has taken so far (the
// runner's activity counter). A beat after which some came logs "runner:
// active" when the one before saw none, and a beat after which none came
// logs "runner: idle" when the one before saw some.
rt::Awaitable<void> runner_heartbeat_task(std::shared_ptr<RunnerEdge> edge, std::function<std::uint32_t()> active_runs,
                                          std::function<std::uint32_t()> clients, std::function<std::uint64_t()> calls,
                                          std::chrono::seconds interval, const rt::Clock& clock);

}  // namespace tessarin::engine::runner
