// `HarnessRegistry`: the engine's one table of agent adapters by kind. Real
// agents are registered as factories (a description, an availability check
// and a constructor) and built on their first lookup; the mock is stored
// ready. Also the user's preferences (kinds switched off, the title agent),
// the set of kinds held back while their program is updated, and each kind's
// update lock (users hold its read side, an update its write side).
//
// Safe for concurrent use from any task. Availability checks (program
// searches and version probes) and constructors run on the blocking pool
// with no registry lock held; concurrent first lookups of one kind still
// construct its adapter once (a per-kind async lock serialises them).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/env/environment.hpp"
#include "base/json/record.hpp"
#include "base/runtime/async_rw_lock.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/threads.hpp"
#include "base/runtime/watch.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/registry/harness_prefs.hpp"

namespace tessarin::harness {

enum class SteeringModeName : std::uint8_t { StepBoundary, TurnBoundary };
TESSARIN_JSON_ENUM(SteeringModeName, (StepBoundary, "step-boundary"), (TurnBoundary, "turn-boundary"));

struct HarnessInfo {
  HarnessKind id = HarnessKind::ClaudeCode;
  std::string name;
  bool supports_steering = true;
  SteeringModeName steering_mode = SteeringModeName::StepBoundary;
  std::vector<ReasoningLevel> reasoning_levels;
  bool installed = true;
  bool can_install = false;
  std::optional<bool> enabled;
  friend bool operator==(const HarnessInfo&, const HarnessInfo&) = default;
};
TESSARIN_JSON_RECORD(HarnessInfo, "HarnessInfo",
  (id, "id", required), (name, "name", required), (supports_steering, "supportsSteering", required),
  (steering_mode, "steeringMode", required), (reasoning_levels, "reasoningLevels", required),
  (installed, "installed", required), (can_install, "canInstall", required), (enabled, "enabled", default_absent));

struct HarnessFactory {
  HarnessInfo info;
  std::function<bool()> available;
  std::function<HarnessResult<HarnessPtr>()> make;
};

// The description templates of the nine real kinds, in registration order.
std::vector<HarnessInfo> builtin_harness_infos();

// Whether the engine knows a way to install the kind's program here.
using InstallCheck = std::function<bool(HarnessKind)>;

class HarnessRegistry {
public:
  explicit HarnessRegistry(InstallCheck can_install = {});
  // With the user's preferences as the open read them.
  explicit HarnessRegistry(HarnessPrefs prefs, InstallCheck can_install = {}) : HarnessRegistry(std::move(can_install)) {
    prefs_ = std::move(prefs);
  }
  HarnessRegistry(const HarnessRegistry&) = delete;
  HarnessRegistry& operator=(const HarnessRegistry&) = delete;

  void register_factory(HarnessKind kind, HarnessFactory factory);
  void insert_ready(HarnessKind kind, HarnessPtr adapter);
  // Starts the one-time login-shell capture on a thread of the registry's
  // own, so that the first agent start finds it ready; the registry's end
  // waits for it, at most the capture's own 10 s. A failure to start only
  // defers the capture to its first use.
  void warm_login_env(env::Environment env);
  // Keeps only these kinds (cloud devices); `listed` is the new `kinds`.
  void retain(const std::vector<HarnessKind>& entries, const std::vector<HarnessKind>& listed);

  // The shared adapter, built on first use; "harness binary not found:
  // {Variant}" for a kind without entry. A failed constructor leaves the
  // factory for the next try.
  rt::Awaitable<HarnessResult<HarnessPtr>> get(HarnessKind kind);
  rt::Awaitable<bool> is_available(HarnessKind kind);
  rt::Awaitable<std::vector<HarnessKind>> enabled_kinds();
  rt::Awaitable<std::vector<HarnessInfo>> infos();
  bool contains(HarnessKind kind) const;
  std::vector<HarnessKind> kinds() const;

  // The preferences, replaced whole when the user changes them.
  void set_prefs(HarnessPrefs prefs);
  HarnessPrefs prefs() const;
  void set_disabled(std::vector<HarnessKind> disabled);
  std::vector<HarnessKind> disabled() const;
  // Changes the disabled list in one step under the preferences' lock;
  // gives the list after the change.
  std::vector<HarnessKind> change_disabled(const std::function<void(std::vector<HarnessKind>&)>& change);
  // The same for the project folders whose own agent settings are on.
  std::vector<std::string> change_project_settings(const std::function<void(std::vector<std::string>&)>& change);

  // Kinds held back during an update; each change is announced.
  void set_held(HarnessKind kind, bool held);
  bool is_held(HarnessKind kind) const;
  rt::WatchReceiver<std::monostate> subscribe_changes() const { return changed_.subscribe(); }
  // The kind's update lock, created on first request: users of the agent
  // program hold its read side, an update of the program its write side.
  std::shared_ptr<rt::AsyncRwLock> update_lock(HarnessKind kind);
  // Waits until the kind is not held and returns the read side of its update
  // lock; the caller keeps it while it uses the kind's program.
  rt::Awaitable<rt::ReadGuard> get_when_ready(HarnessKind kind);

  // The kind's slash commands and skills in `place`, asked of its adapter
  // once the kind is ready. The adapter is asked on a task of its own that
  // keeps the kind's update guard: a caller that stops waiting does not stop
  // the listing, which runs on so that the adapter's caches fill, and an
  // update waits for it. A task that did not finish gives the protocol
  // error "command discovery task failed: …" / "skill discovery task
  // failed: …".
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(HarnessKind kind, ListingPlace place);
  rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(HarnessKind kind, ListingPlace place);

private:
  using Entry = std::variant<HarnessPtr, std::shared_ptr<const HarnessFactory>>;
  std::optional<Entry> entry(HarnessKind kind) const;
  // Searches for the agent's program: blocking, for the pool.
  static bool entry_available(const Entry& e);
  std::shared_ptr<rt::AsyncMutex> build_lock(HarnessKind kind);

  InstallCheck can_install_;
  rt::WatchSender<std::monostate> changed_;
  mutable std::mutex entries_mutex_;
  std::map<HarnessKind, Entry> entries_;
  std::map<HarnessKind, std::shared_ptr<rt::AsyncMutex>> build_locks_;  // under entries_mutex_
  mutable std::mutex kinds_mutex_;
  std::vector<HarnessKind> kinds_;
  mutable std::mutex prefs_mutex_;
  HarnessPrefs prefs_;
  mutable std::mutex held_mutex_;
  std::set<HarnessKind> held_;
  std::mutex update_locks_mutex_;
  std::map<HarnessKind, std::shared_ptr<rt::AsyncRwLock>> update_locks_;
  rt::ThreadGroup threads_{std::chrono::seconds(10)};  // last, so it goes first
};

// The registry of this device: the mock ready, then `factories` (the real
// adapters, in registration order); on a device whose
// `TESSARIN_DEVICE_PLATFORM` (in `env`) is "cloud" only the mock, Claude Code
// and Codex stay. Starts the one-time login-shell capture on a thread of its
// own. `can_install` defaults to the install methods of this device, its
// program searches through `executables` (none: a cache of its own).
std::shared_ptr<HarnessRegistry> build_harness_registry(
    std::vector<std::pair<HarnessKind, HarnessFactory>> factories, env::Environment env, const rt::Clock& clock,
    InstallCheck can_install = {}, executable::ExecutableCachePtr executables = nullptr);

// The value of `TESSARIN_DEVICE_PLATFORM`, trimmed, or "linux".
std::string device_platform(const env::Environment& env);

}  // namespace tessarin::harness
