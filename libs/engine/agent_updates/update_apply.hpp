// Applying an agent update: the plan that fits the installation (the
// program's own update command, a Homebrew upgrade, a new release of a
// Codex standalone installation or the pinned Antigravity server), the hold on the
// kind so no new session starts, the wait for running sessions, the update,
// the version read afterwards and the outcome recorded in the state, each
// phase published on the way. A cancellation while waiting restores the
// phase from before the apply; an apply dropped mid-way leaves no hold.
//
// Coroutines on the caller's executor. Lock order: the kind's update lock,
// the kind's sessions (its registry lock's write side), the install
// location's lock (one npm prefix or one Homebrew formula).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/agent_updates/codex_package.hpp"
#include "engine/agent_updates/harness_updates.hpp"
#include "engine/agent_updates/install_table.hpp"

namespace tessarin::engine::agent_updates {

inline constexpr std::chrono::seconds install_limit{900};

namespace plan {
struct RunCommand {
  std::filesystem::path executable;
  std::vector<std::string> args;
};
struct Homebrew {
  HomebrewInstall install;
};
struct CodexStandalone {
  StandaloneCodex installation;
};
// The engine's own Antigravity server, replaced by the pinned release.
struct AntigravityServer {};
struct Manual {
  std::string message;
};
}  // namespace plan
using UpdatePlan =
    std::variant<plan::RunCommand, plan::Homebrew, plan::CodexStandalone, plan::AntigravityServer, plan::Manual>;

// `env` locates the adapters folder, where the engine's own servers live.
// `antigravity`: the definition whose pinned server counts as the engine's.
UpdatePlan plan_harness_update(HarnessKind kind, const std::filesystem::path& executable, const env::Environment& env,
                               const harness::acp::AcpAgent& antigravity = harness::acp::antigravity_agent());
// "homebrew:<name>" or "npm:<global prefix>"; none for other plans.
std::optional<std::string> install_location_key(const UpdatePlan& plan);
// The version the program reports, or an error text.
rt::Awaitable<std::expected<std::string, std::string>> read_installed_version(const HarnessUpdates& updates,
                                                                              HarnessKind kind,
                                                                              std::filesystem::path executable);

// Waits for the kind's update lock, then `perform_harness_update`.
rt::Awaitable<std::expected<std::string, std::string>> apply_harness_update(std::shared_ptr<HarnessUpdates> updates,
                                                                            HarnessKind kind);
// The apply itself, the kind's update lock held by the caller; the version
// the program reported last, or the error text.
rt::Awaitable<std::expected<std::string, std::string>> perform_harness_update(std::shared_ptr<HarnessUpdates> updates,
                                                                              HarnessKind kind, bool automatic);

}  // namespace tessarin::engine::agent_updates
