// The automation service: the definitions and secrets (AutomationStore), the
// run database (RunStore), the engine's operations, a clock, and the
// automations view that every WatchAutomations stream follows. Saving,
// enabling, deleting and configuring go through here.
//
// Shared as std::shared_ptr and safe for concurrent use. Its operations are
// synchronous and short (file and SQLite writes under the stores' own
// locks); the view is rebuilt one build at a time, so a view built earlier
// never replaces one built later. `run_lock` is the one asynchronous lock:
// admission, start passes, settlement, queued-run cancellation and result
// reports hold it across their waits, so none of them overlaps another.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/automations/automation_list.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/watch.hpp"
#include "base/time/clock.hpp"
#include "engine/automations/automation_store.hpp"
#include "engine/automations/host_ops.hpp"
#include "engine/automations/pending_pulls.hpp"
#include "engine/automations/prompt_files.hpp"
#include "engine/automations/run_store.hpp"
#include "engine/automations/time_zones.hpp"

namespace tessarin::engine::automations {

using Clock = std::function<Timestamp()>;

// A run handed to a chat, as the scheduler follows it.
struct RunWatch {
  std::string run_id;
  Timestamp since{};
  // On the timers' monotonic clock, which a wall clock set by hand or by
  // time sync leaves alone: when the entry was made, and where the run's
  // time limit counts from.
  rt::Instant watched_at{};
  rt::Instant counted_from{};
  bool started = false;   // the chat was seen working or awaiting input
  bool restored = false;  // rebuilt from the run database at opening
  friend bool operator==(const RunWatch&, const RunWatch&) = default;
};

inline constexpr std::size_t max_automations = 100;

struct AutomationHostOptions {
  std::filesystem::path data_folder;
  std::shared_ptr<const AutomationHostOps> ops;
  Clock clock = now_timestamp;
  // The zone whose calendar days the view's activity counts (the device's).
  std::optional<TimeZone> local_zone;
  // The scheduler's sleeps and the time limits of its child processes.
  // Must outlive the host.
  std::reference_wrapper<const rt::Clock> timers;
  // The environment its child processes (preflight scripts, gh, git) start
  // from.
  env::Environment env;
  // Told each watched chat's run key (none when the chat leaves the watch),
  // for the environment of the chat's MCP bridge.
  std::function<void(std::string_view chat_id, std::optional<std::string_view> key)> run_keys{};
};

class AutomationHost {
public:
  // Opens the store, the run database and publishes the first view.
  static Result<std::shared_ptr<AutomationHost>> open(AutomationHostOptions options);
  AutomationHost(const AutomationHost&) = delete;
  AutomationHost& operator=(const AutomationHost&) = delete;

  AutomationStore& store() noexcept { return *store_; }
  RunStore& runs() noexcept { return *runs_; }
  const AutomationHostOps& ops() const noexcept { return *ops_; }
  Timestamp now() const { return clock_(); }

  // A copy of the published view, and the channel that announces new ones.
  api::automations::AutomationList snapshot() const { return view_.get(); }
  rt::WatchReceiver<api::automations::AutomationList> watch() const { return view_.subscribe(); }
  // Rebuilds the view; publishes it only when it differs.
  void publish_view();

  // Validates, keeps tool secrets apart and stores, with the digest of the
  // prompt file as validation read it (the window's saves and approved
  // changes alike); the reply form (tools with `ready`, no secret value).
  Result<api::automations::Automation> save_automation(api::automations::Automation automation,
                                                       bool confirm_full_access);
  Result<api::automations::Automation> set_enabled(std::string_view id, bool enabled);
  Result<void> delete_automation(std::string_view id);
  Result<void> set_max_concurrent_runs(std::optional<std::uint32_t> value);
  Result<std::vector<PromptFile>> list_prompt_files(std::string_view project_id) const;
  Result<std::vector<api::automations::AutomationRun>> list_runs(const api::automations::RunsParams& params);

  // The run watch list by chat id; at opening, the runs left running or
  // awaiting input (a later run of a chat replacing an earlier one), their
  // time counted from the earlier of their start and the opening.
  std::map<std::string, RunWatch> watched_runs() const;
  void unwatch_chat(std::string_view chat_id);
  // Puts the chat's entry (replacing one it had) and marks it an
  // automation chat; the entry's key. `began` is `since` on the timers'
  // clock.
  std::string watch_chat(std::string_view chat_id, std::string_view run_id, Timestamp since, rt::Instant began);
  void set_watch_started(std::string_view chat_id);
  // When the run watch must next act (a limit, a grace, the wait for a
  // start), on the timers' clock, as its last pass found; none when
  // nothing it watches falls due.
  void set_run_watch_due(std::optional<rt::Instant> due);
  std::optional<rt::Instant> run_watch_due() const;
  // The watched chat's run key; empty when it has none.
  std::string run_key_of(std::string_view chat_id) const;
  // The runs restored at opening, once: the first start pass takes over
  // their chats (a start cut short may have left the chat unmade or
  // without its prompt).
  std::vector<std::string> take_restored_runs();
  // The run behind a key its bridge shows; none for an unknown key.
  std::optional<std::string> chat_of_key(std::string_view key) const;

  rt::AsyncMutex& run_lock() noexcept { return run_lock_; }
  // Held while a Linear sign-in's access token is refreshed: one at a time.
  rt::AsyncMutex& linear_refresh_lock() noexcept { return linear_refresh_lock_; }
  // Pull-request activity waiting out its coalescing window.
  PendingPulls& pending_pulls() noexcept { return pending_pulls_; }
  // Makes the scheduler run a round at once.
  void wake() { wake_.notify_one(); }
  rt::Notify& wake_signal() noexcept { return wake_; }
  const rt::Clock& timers() const noexcept { return *timers_; }
  const env::Environment& env() const noexcept { return env_; }
  // When the host was opened (the engine's start).
  Timestamp opened_at() const noexcept { return opened_at_; }

  // Each tool's `ready` from the stored secrets; every env value emptied.
  api::automations::Automation mark_tool_readiness(api::automations::Automation automation) const;
  // automations/<id> in the data folder; "invalid automation id" unless the
  // id is ASCII letters, digits, "-" and "_".
  Result<std::filesystem::path> automation_folder(std::string_view id) const;

private:
  AutomationHost(AutomationHostOptions options, std::unique_ptr<AutomationStore> store, std::unique_ptr<RunStore> runs);
  api::automations::AutomationList build_view();

  std::unique_ptr<AutomationStore> store_;
  std::unique_ptr<RunStore> runs_;
  std::shared_ptr<const AutomationHostOps> ops_;
  Clock clock_;
  TimeZone local_zone_;
  Timestamp opened_at_;
  const rt::Clock* timers_;
  env::Environment env_;
  std::function<void(std::string_view, std::optional<std::string_view>)> run_key_sink_;
  rt::AsyncMutex run_lock_;
  PendingPulls pending_pulls_;
  rt::AsyncMutex linear_refresh_lock_;
  rt::Notify wake_;
  mutable std::mutex watch_mutex_;
  std::map<std::string, RunWatch> run_watch_;
  std::vector<std::string> restored_runs_;  // under watch_mutex_
  std::optional<rt::Instant> run_watch_due_;  // under watch_mutex_
  // Chat to its run's own key, which the run's MCP bridge shows to ask for
  // the run's tools; an entry lives as long as the chat's watch entry.
  std::map<std::string, std::string> run_keys_;
  std::mutex view_build_mutex_;  // one build and publish at a time
  rt::WatchSender<api::automations::AutomationList> view_{{}};
};

}  // namespace tessarin::engine::automations
