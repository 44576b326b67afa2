// `HarnessUpdates`: the agent update service, one per engine. It holds one
// update state per agent kind (the mock excepted), the user's update
// preferences (`harness-update-prefs.json`), the tables that keep checks and
// updates of one kind from overlapping, and a watch that publishes the whole
// list after every change.
//
// Safe from any task. The state, running, preferences and fingerprint
// tables each sit behind a short lock never held across a wait (the running
// lock before the state lock; the preferences lock innermost); the per-kind
// update locks are async mutexes held for a whole check or apply. Background
// work (the checks a policy change or a reconcile starts) runs on tasks the
// service tracks and ends at `shutdown`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/harness/harness_updates.hpp"
#include "base/env/environment.hpp"
#include "base/http/client.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "engine/agent_updates/antigravity_probe.hpp"
#include "engine/agent_updates/latest_probes.hpp"
#include "engine/agent_updates/update_prefs.hpp"
#include "harness/acp/agents.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::agent_updates {

using proto::HarnessKind;
using UpdateStates = std::vector<api::HarnessUpdate>;

inline constexpr std::string_view updates_unavailable = "agent updates unavailable";
inline constexpr std::string_view executable_unavailable = "agent CLI executable is unavailable";
inline constexpr std::size_t check_permit_count = 2;

// The start-up `canApply` and `manualCommand` of a kind.
struct KindDefaults {
  bool can_apply = false;
  std::optional<std::string> manual_command;
};
KindDefaults kind_defaults(HarnessKind kind);

// One apply in progress: what cancels it, the phase before it began, and
// whether it started by itself.
struct RunningUpdate {
  rt::CancellationToken cancel;
  api::HarnessUpdatePhase phase_before = api::HarnessUpdatePhase::Dormant;
  bool automatic = false;
};

// Canonical path, modification time and size of an agent's program, as the
// last check saw it.
struct ExecutableFingerprint {
  std::filesystem::path path;
  std::optional<std::filesystem::file_time_type> modified;
  std::uintmax_t size = 0;
  friend bool operator==(const ExecutableFingerprint&, const ExecutableFingerprint&) = default;
};
std::optional<ExecutableFingerprint> fingerprint_of(const std::filesystem::path& executable);

// A count of permits awaited in turn.
class Permits {
public:
  explicit Permits(std::size_t count) : free_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  class Held {
  public:
    explicit Held(Permits* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->release();
    }

  private:
    Permits* owner_;
  };
  rt::Awaitable<Held> acquire();
  std::size_t available() const;

private:
  void release();
  mutable std::mutex mu_;
  std::size_t free_;  // under mu_
  rt::Notify freed_;
};

struct UpdatesConfig {
  std::filesystem::path data_dir;
  std::shared_ptr<harness::HarnessRegistry> registry;
  // The kinds sessions may use at open: they start "checking".
  std::vector<HarnessKind> enabled;
  // None: no background work is started.
  rt::Executor executor;
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
  // The latest-version probes' client; none: every probe fails.
  std::shared_ptr<http::Client> http;
  // The Antigravity definition whose pinned server the engine installs and
  // updates: this build's (tests give one with a digest).
  harness::acp::AcpAgent antigravity = harness::acp::antigravity_agent();
};

class HarnessUpdates : public std::enable_shared_from_this<HarnessUpdates> {
public:
  // Never fails: unreadable preferences read as empty ones.
  static std::shared_ptr<HarnessUpdates> open(UpdatesConfig config);
  HarnessUpdates(const HarnessUpdates&) = delete;
  HarnessUpdates& operator=(const HarnessUpdates&) = delete;

  const std::vector<HarnessKind>& kinds() const { return kinds_; }
  harness::HarnessRegistry& registry() const { return *config_.registry; }
  const UpdatesConfig& config() const { return config_; }
  const rt::CancellationToken& token() const { return token_; }
  // The hosts, client, settings and clock the probes and downloads use.
  ProbeContext probe_context() const;

  api::HarnessUpdatePolicy policy_of(HarnessKind kind) const;
  std::optional<std::string> dismissed_version(HarnessKind kind) const;
  bool is_running(HarnessKind kind) const;
  // A copy of the kind's state; a kind without one gets the later-created
  // defaults (not stored).
  api::HarnessUpdate state_of(HarnessKind kind) const;
  UpdateStates snapshot() const;
  rt::WatchReceiver<UpdateStates> subscribe() const { return watch_.subscribe(); }

  // The common write rule: the kind's state (created when missing) with its
  // policy refreshed, changed, then the whole list published.
  void write_state(HarnessKind kind, const std::function<void(api::HarnessUpdate&)>& change);

  // The RPC operations; none fails once the service exists.
  api::HarnessUpdate dismiss_update(HarnessKind kind, std::optional<std::string> version);
  api::HarnessUpdate set_update_policy(HarnessKind kind, api::HarnessUpdatePolicy policy);
  bool cancel_update(HarnessKind kind);
  // After an agent was turned on or off: kinds now off go dormant (their
  // waiting update cancelled), kinds now on and dormant are checked in the
  // background.
  rt::Awaitable<void> reconcile_enabled_harnesses();

  // Among the kinds sessions may use now.
  rt::Awaitable<bool> is_enabled(HarnessKind kind);
  // Enabled, and its policy is not "off".
  rt::Awaitable<bool> is_checkable(HarnessKind kind);
  std::shared_ptr<rt::AsyncMutex> kind_lock(HarnessKind kind);
  Permits& check_permits() { return permits_; }
  void store_fingerprint(HarnessKind kind, ExecutableFingerprint fingerprint);
  std::optional<ExecutableFingerprint> stored_fingerprint(HarnessKind kind) const;
  // The release the last Antigravity probe found, for the check and the apply.
  void store_antigravity_release(AntigravityRelease release);
  std::optional<AntigravityRelease> antigravity_release() const;

  // The running-update table, for the apply.
  bool register_running(HarnessKind kind, RunningUpdate entry);
  void unregister_running(HarnessKind kind);
  std::optional<RunningUpdate> running_entry(HarnessKind kind) const;
  // An automatic apply whose kind left "auto-when-idle" is cancelled.
  void cancel_if_no_longer_automatic(HarnessKind kind);
  std::shared_ptr<rt::AsyncMutex> location_lock(const std::string& key);
  // After a successful apply: the dismissal is void.
  void forget_dismissed(HarnessKind kind);
  // Four seconds after "updated": "current", or "dormant" with policy "off".
  void settle_updated_phase(HarnessKind kind);

  // Starts `work` on a task the service tracks (nothing without an executor).
  void spawn_background(std::function<rt::Awaitable<void>()> work);

  // Cancels the token and every running update, ends the background tasks
  // and waits (at most 900 s) until the running updates settled.
  rt::Awaitable<void> shutdown();

private:
  explicit HarnessUpdates(UpdatesConfig config);
  void publish_locked();  // state lock held
  api::HarnessUpdate& state_locked(HarnessKind kind);
  bool cancel_locked(HarnessKind kind);  // running lock held
  void save_prefs();

  UpdatesConfig config_;
  std::vector<HarnessKind> kinds_;
  rt::CancellationToken token_;
  rt::TaskTracker background_;
  Permits permits_{check_permit_count};

  mutable std::mutex prefs_mu_;
  HarnessUpdatePrefs prefs_;  // under prefs_mu_

  mutable std::mutex states_mu_;
  std::map<HarnessKind, api::HarnessUpdate> states_;  // under states_mu_
  rt::WatchSender<UpdateStates> watch_;

  mutable std::mutex running_mu_;
  std::map<HarnessKind, RunningUpdate> running_;  // under running_mu_

  mutable std::mutex locks_mu_;
  std::map<HarnessKind, std::shared_ptr<rt::AsyncMutex>> kind_locks_;  // under locks_mu_

  std::map<std::string, std::shared_ptr<rt::AsyncMutex>> location_locks_;  // under locks_mu_

  mutable std::mutex fingerprints_mu_;
  std::map<HarnessKind, ExecutableFingerprint> fingerprints_;  // under fingerprints_mu_

  mutable std::mutex antigravity_mu_;
  std::optional<AntigravityRelease> antigravity_release_;  // under antigravity_mu_
};

// The path of the program the kind's adapter would start: the registry's
// error text, or "agent CLI executable is unavailable".
rt::Awaitable<std::expected<std::filesystem::path, std::string>> resolve_agent_executable(
    harness::HarnessRegistry& registry, HarnessKind kind);

}  // namespace tessarin::engine::agent_updates
