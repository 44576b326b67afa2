// The engine's self-update: the update task (first check 20 s after start,
// then hourly, backing off after failures), the status that `UpdateStatus`
// streams, the apply sequence behind `ApplyUpdate` and the automatic update
// (TESSARIN_AUTO_UPDATE, only while nothing is active), and the restart into
// a newer installed version.
//
// Shared as std::shared_ptr<Updater>; every member is safe from any thread.
// The task runs on the runtime from start() until stop(); a manual apply may
// run beside it, and the staging lock serialises their staging and
// activation. The restart after an apply is a task the Updater owns and
// stop() ends.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "api/watch_items/status_items.hpp"
#include "base/error.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "engine/updater/install_layout.hpp"
#include "engine/updater/release_feed.hpp"

namespace tessarin::engine::updater {

inline constexpr std::string_view not_managed_text =
    "this install is not update-managed — the desktop app updates from its UI; source builds update via git";

struct Applied {
  std::string version;
};
struct Busy {};
using ApplyOutcome = std::variant<Applied, Busy>;

// What the Updater does to the world; the defaults (real_actions) go to the
// feed, the managed install and the service manager. Tests replace them.
struct UpdaterActions {
  std::function<rt::Awaitable<Result<ReleaseInfo>>()> read_metadata;
  std::function<rt::Awaitable<Result<std::filesystem::path>>(ReleaseInfo)> stage;
  std::function<rt::Awaitable<Result<void>>(std::string version)> activate;
  std::function<rt::Awaitable<std::optional<std::string>>()> installed_version;
  // Without a restart hook: `systemctl --user --no-block restart tessarin.service`.
  std::function<rt::Awaitable<Result<void>>()> restart_service_unit;
};

struct UpdaterConfig {
  FeedConfig feed;
  InstallLayout layout;
  // True when no agent session or terminal is active; none: always idle.
  std::function<bool()> idle;
  long pid = 0;
};

UpdaterActions real_actions(const UpdaterConfig& config);

class Updater : public std::enable_shared_from_this<Updater> {
public:
  static std::shared_ptr<Updater> create(UpdaterConfig config);
  static std::shared_ptr<Updater> create(UpdaterConfig config, UpdaterActions actions);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A receiver that has not seen the current status (its first item).
  rt::WatchReceiver<api::UpdateStatus> watch_status() const;
  api::UpdateStatus status() const;

  // The engine can restart itself: through `hook` when given (the restart
  // hook of the background run), else through the service manager. Wakes
  // the task.
  void mark_restartable(std::function<std::optional<Error>()> hook);
  // Checks at the next wake-up whatever the schedule, and wakes the task.
  void request_check();

  // The apply sequence: metadata, staging, activation, and the restart
  // 800 ms later. With `respect_activity` an active engine gives Busy before
  // anything is activated.
  rt::Awaitable<Result<ApplyOutcome>> apply_update(bool respect_activity);

  // Starts the task; once.
  void start(rt::Executor executor);
  // Ends the task and the pending restart, and waits for both.
  rt::Awaitable<void> stop();

private:
  struct Schedule;
  Updater(UpdaterConfig config, UpdaterActions actions);
  rt::Awaitable<void> run();
  rt::Awaitable<void> check(Schedule& s);
  rt::Awaitable<void> auto_update(Schedule& s);
  rt::Awaitable<void> restart_if_installed(Schedule& s);
  rt::Awaitable<Result<void>> restart_service();
  bool gate_holds_back() const;
  void spawn_delayed_restart(std::string version);
  std::int64_t wall_now() const;

  UpdaterConfig config_;
  UpdaterActions actions_;
  const rt::Clock& clock_;
  rt::WatchSender<api::UpdateStatus> status_;
  rt::WatchSender<std::uint64_t> wake_{0};
  std::atomic<bool> check_requested_{false};
  std::atomic<bool> restartable_{false};
  rt::AsyncMutex staging_;
  rt::CancellationToken stopping_;
  mutable std::mutex mutex_;
  std::function<std::optional<Error>()> restart_hook_;  // under mutex_
  std::optional<rt::Executor> executor_;                // under mutex_
  rt::JoinHandle<void> task_;                           // under mutex_
  std::vector<rt::JoinHandle<void>> restarts_;          // under mutex_
  // The version an apply already restarts into: the task does not restart
  // for it a second time.
  std::optional<std::string> restarting_for_;  // under mutex_
};

}  // namespace tessarin::engine::updater
