// `InstallHarness` and `CancelInstall`: a missing agent program installed
// with its vendor's script (`curl … | sh`) or a global npm install, with no
// terminal, a 15-minute limit and the last lines of its output kept; one
// install per agent kind at a time, kinds side by side.
//
// The vendors' script addresses are settings, `TESSARIN_AGENT_SCRIPT_URL_`
// and the kind id in upper case with "_" for "-" (https, or plain http to a
// loopback host); a kind without one falls to npm where it has an npm plan.
// No caller input reaches the command line; no child sees a `TESSARIN_*`
// variable.
//
// `AgentInstalls` is safe from any task; an install runs on its caller's
// task and ends (child and group killed) when that task drops it.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/http/client.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/install/install_method.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::agent_updates {

inline constexpr std::chrono::seconds agent_install_limit{900};

// The running-install table: a cancel token per kind being installed.
class AgentInstalls {
public:
  AgentInstalls() = default;
  AgentInstalls(const AgentInstalls&) = delete;
  AgentInstalls& operator=(const AgentInstalls&) = delete;

  // Removes the kind's entry (cancelling it) when it goes.
  class Guard {
  public:
    Guard(AgentInstalls* table, proto::HarnessKind kind, rt::CancellationToken token)
        : table_(table), kind_(kind), token_(std::move(token)) {}
    Guard(Guard&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)), kind_(other.kind_), token_(other.token_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    const rt::CancellationToken& token() const { return token_; }

  private:
    AgentInstalls* table_;
    proto::HarnessKind kind_;
    rt::CancellationToken token_;
  };

  // "already installing" while the kind has an entry.
  std::expected<Guard, std::string> begin(proto::HarnessKind kind);
  void cancel(proto::HarnessKind kind);
  bool is_installing(proto::HarnessKind kind) const;

private:
  mutable std::mutex mu_;
  std::map<proto::HarnessKind, rt::CancellationToken> running_;  // under mu_
};

harness::install::ScriptAddresses script_addresses(const env::Environment& env);

// The first plan whose tools are here (searched through `executables`),
// scripts only with an address.
std::optional<harness::install::InstallMethod> install_plan(proto::HarnessKind kind, const env::Environment& env,
                                                            harness::executable::ExecutableCache& executables);

// Whether `install_harness` has a way to install the kind here: a plan it
// runs (the managed archive is not installed by it).
bool can_install(proto::HarnessKind kind, const env::Environment& env,
                 harness::executable::ExecutableCache& executables);

struct InstallRequest {
  std::shared_ptr<harness::HarnessRegistry> registry;
  AgentInstalls* installs = nullptr;
  env::Environment env;
  // The install's time limit.
  std::reference_wrapper<const rt::Clock> clock;
  // What an installer's stop polls the process table on: the table changes
  // in real time, so this is the real clock even where `clock` is simulated.
  std::reference_wrapper<const rt::Clock> process_clock;
  // Downloads the pinned Antigravity server; none: that install fails.
  std::shared_ptr<http::Client> http{};
  // The cache the registry's adapters probe through: an install forgets the
  // kind's program there, so every adapter sees the new version. None: one
  // of the install's own.
  harness::executable::ExecutableCachePtr executables{};
};

// The harness list after the install, or the error text.
rt::Awaitable<std::expected<std::vector<harness::HarnessInfo>, std::string>> install_harness(InstallRequest request,
                                                                                            proto::HarnessKind kind);

}  // namespace tessarin::engine::agent_updates
