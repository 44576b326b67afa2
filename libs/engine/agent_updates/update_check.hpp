// The update check of one agent or of all: the installed version (the
// program's own version output), how it was installed, the newest release
// from its feed, and the state that follows ("current", "available",
// "manual-action-required", "failed", or "dormant" for a kind that is not
// checked).
//
// Coroutines on the caller's executor. A check holds the kind's update lock
// (never overlapping an apply of the same kind) and one of the service's two
// check permits for its whole run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/agent_updates/harness_updates.hpp"

namespace tessarin::engine::agent_updates {

// Nothing, or the check's error text (also recorded in the state).
rt::Awaitable<std::optional<std::string>> check_harness_updates(std::shared_ptr<HarnessUpdates> updates,
                                                                HarnessKind kind);
// The check, then the automatic update when it is due.
rt::Awaitable<std::optional<std::string>> check_one_harness(std::shared_ptr<HarnessUpdates> updates, HarnessKind kind);
// Kinds not checked go dormant; the others are checked, two at a time.
rt::Awaitable<UpdateStates> check_all_harnesses(std::shared_ptr<HarnessUpdates> updates);

// The state allows an automatic update now: policy "auto-when-idle", an
// available update the engine can apply, no Homebrew instruction.
bool automatic_update_due(const HarnessUpdates& updates, HarnessKind kind, bool enabled);
void start_automatic_update_if_due(std::shared_ptr<HarnessUpdates> updates, HarnessKind kind);

}  // namespace tessarin::engine::agent_updates
