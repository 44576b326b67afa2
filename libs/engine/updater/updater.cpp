/*
 * Runs one background loop that reads the release feed, publishes the result as status, and
 * restarts the service when a newer version is found installed. With automatic updates on, a check
 * that finds a newer release also stages and applies it once the idle gate allows. apply_update
 * can also be called from outside the loop; the staging_ lock keeps the two from staging or
 * activating together. Outside effects go through actions_ or the restart hook. mutex_ guards the
 * hook, executor and task handles and is released before each await, while the Schedule belongs to
 * the loop alone and needs no lock.
 */
#include "engine/updater/updater.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/updater/activation.hpp"
#include "engine/updater/commands.hpp"
#include "engine/updater/staging.hpp"

namespace tessarin::engine::updater {

namespace {

constexpr std::string_view log_target = "tessarin_engine::updater";
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds first_check_after{20};
constexpr std::int64_t check_interval_ms = 3'600'000;
// Indexed by consecutive failures: one minute, then 5, 15 and 30, where it stays.
constexpr std::array<std::int64_t, 4> backoff_ms{60'000, 300'000, 900'000, 1'800'000};
constexpr seconds longest_sleep{60};
constexpr seconds deferral_poll{300};
constexpr milliseconds restart_delay{800};
constexpr seconds service_restart_limit{30};
constexpr std::string_view restart_failed_text = "service restart failed — restart the engine to finish the update";

// Off unless the variable says otherwise: " TRUE " is trimmed and lowered to "true" and counts,
// while an unset variable, "on" or "0" leaves it off.
bool auto_update_enabled(const env::Environment& env) {
  auto value = env.text("TESSARIN_AUTO_UPDATE");
  if (!value) return false;
  std::string v(text::trim(*value));
  for (auto& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return v == "1" || v == "true" || v == "yes";
}

api::UpdateStatus initial_status() {
  api::UpdateStatus s;
  s.current_version = std::string(running_version);
  return s;
}

}  // namespace

// What the loop remembers between passes. It lives in run()'s frame and is handed down by
// reference, so it starts afresh with the task.
struct Updater::Schedule {
  // Wall-clock due time; empty until the first check ends, which counts as due.
  std::optional<std::int64_t> next_check_ms;
  unsigned failures = 0;
  // The last version this task tried to restart into, so that a failed restart is not repeated on
  // every pass.
  std::optional<std::string> restarted_for;
  bool install_deferral_logged = false;
  bool auto_deferral_logged = false;
};

// Each action captures copies of the feed, root, layout or pid it needs, never a reference to
// config, because create() moves the config away right afterwards.
UpdaterActions real_actions(const UpdaterConfig& config) {
  UpdaterActions a;
  const auto feed = config.feed;
  // Other layouts get an empty root. apply_update and auto_update both return for them before
  // reaching stage or activate, so it is not used as a path there.
  const auto root = std::get_if<ManagedInstall>(&config.layout) ? std::get<ManagedInstall>(config.layout).root
                                                                   : std::filesystem::path();
  const long pid = config.pid;
  a.read_metadata = [feed]() { return read_release_metadata(feed); };
  a.stage = [feed, root, pid](ReleaseInfo release) -> rt::Awaitable<Result<std::filesystem::path>> {
    StageConfig stage{.root = root, .feed = feed, .pid = pid};
    co_return co_await stage_release(stage, release);
  };
  a.activate = [root, pid](std::string version) -> rt::Awaitable<Result<void>> {
    co_return co_await rt::run_blocking([&] { return activate_release(root, version, pid); });
  };
  a.installed_version = [layout = config.layout]() -> rt::Awaitable<std::optional<std::string>> {
    auto found = co_await rt::run_blocking([&] { return updater::installed_version(layout); });
    // A failed lookup is treated like no installed version, which makes restart_if_installed do
    // nothing on that pass.
    co_return found ? std::move(*found) : std::nullopt;
  };
  a.restart_service_unit = [feed]() {
    // With --no-block systemctl queues the job and returns, instead of waiting for a restart that
    // stops the very service waiting on it.
    std::vector<std::string> args{"--user", "--no-block", "restart", "tessarin.service"};
    return run_command("systemctl", std::move(args), feed.env, feed.clock.get(), service_restart_limit);
  };
  return a;
}

std::shared_ptr<Updater> Updater::create(UpdaterConfig config) {
  // Must come before the move of config on the next line.
  auto actions = real_actions(config);
  return create(std::move(config), std::move(actions));
}

std::shared_ptr<Updater> Updater::create(UpdaterConfig config, UpdaterActions actions) {
  return std::shared_ptr<Updater>(new Updater(std::move(config), std::move(actions)));
}

// clock_ and status_ are set from members and constants, not from the moved-from parameter; clock_
// reads config_, so config_ has to stay declared before it.
Updater::Updater(UpdaterConfig config, UpdaterActions actions)
    : config_(std::move(config)), actions_(std::move(actions)), clock_(config_.feed.clock), status_(initial_status()) {}

Updater::~Updater() { stopping_.cancel(); }

rt::WatchReceiver<api::UpdateStatus> Updater::watch_status() const { return status_.subscribe(); }
api::UpdateStatus Updater::status() const { return status_.get(); }

void Updater::mark_restartable(std::function<std::optional<Error>()> hook) {
  {
    std::lock_guard lock(mutex_);
    // The first hook given stays; later calls still mark the engine restartable and wake the task.
    if (hook && !restart_hook_) restart_hook_ = std::move(hook);
  }
  // Set after the hook is stored, so a loop that sees the flag also finds the hook and does not
  // fall back to the service manager.
  restartable_ = true;
  wake_.modify([](std::uint64_t& n) { ++n; });
}

void Updater::request_check() {
  // Raised before the wake-up, otherwise the loop could wake, find no request and go back to
  // sleep.
  check_requested_ = true;
  wake_.modify([](std::uint64_t& n) { ++n; });
}

bool Updater::gate_holds_back() const { return config_.idle && !config_.idle(); }

std::int64_t Updater::wall_now() const { return clock_.wall_ms(); }

void Updater::start(rt::Executor executor) {
  std::lock_guard lock(mutex_);
  if (task_) return;
  executor_ = executor;
  // The task holds a shared pointer to the Updater, so the object stays alive while it runs;
  // stop() is what ends it.
  task_ = rt::spawn(executor, [self = shared_from_this()]() -> rt::Awaitable<void> {
    (void)co_await rt::with_cancel(self->stopping_, self->run());
  });
}

rt::Awaitable<void> Updater::stop() {
  // Cancelled before joining, since run() has no exit of its own. The handles are moved out under
  // the lock and joined outside it, because the joins suspend and a finishing task may need
  // mutex_.
  stopping_.cancel();
  rt::JoinHandle<void> task;
  std::vector<rt::JoinHandle<void>> restarts;
  {
    std::lock_guard lock(mutex_);
    task = std::move(task_);
    restarts = std::move(restarts_);
  }
  if (task) (void)co_await task.join();
  for (auto& r : restarts) (void)co_await r.join();
}

rt::Awaitable<Result<void>> Updater::restart_service() {
  std::function<std::optional<Error>()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = restart_hook_;
  }
  if (hook) {
    // The hook starts a process: blocking, briefly.
    auto ran = co_await rt::run_blocking([&hook] { return hook(); });
    // Two layers of failure: the outer one means the blocking call did not complete, the inner one
    // is the error the hook returned. An empty inner value is success.
    if (!ran) co_return fail(std::move(ran.error()));
    if (*ran) co_return fail(std::move(**ran));
    co_return Result<void>{};
  }
  co_return co_await actions_.restart_service_unit();
}

void Updater::spawn_delayed_restart(std::string version) {
  std::lock_guard lock(mutex_);
  // Without start() there is no executor to run on, so the update stays activated but no restart
  // follows.
  if (!executor_) return;
  // Recorded under the lock before the task is spawned, so restart_if_installed, seeing the new
  // version on disk during the delay, leaves the restart to this task.
  restarting_for_ = std::move(version);
  // Drops finished handles so the list does not grow with each apply; live ones stay for stop() to
  // join.
  std::erase_if(restarts_, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
  restarts_.push_back(rt::spawn(*executor_, [self = shared_from_this()]() -> rt::Awaitable<void> {
    auto slept = co_await rt::with_cancel(self->stopping_, rt::sleep(self->clock_, restart_delay));
    if (!slept) co_return;
    if (auto r = co_await self->restart_service(); !r)
      LOG_WARN(log_target, restart_failed_text, {"error", r.error().chain_text()});
  }));
}

rt::Awaitable<Result<ApplyOutcome>> Updater::apply_update(bool respect_activity) {
  auto* managed = std::get_if<ManagedInstall>(&config_.layout);
  if (!managed) co_return fail(std::string(not_managed_text));
  auto release = co_await actions_.read_metadata();
  if (!release) co_return fail(std::move(release.error()));
  if (!is_newer_version(release->version, running_version))
    co_return fail(fmt::format("already up to date ({})", running_version));
  {
    // One staging and activation at a time in this engine: they share the
    // staging folder and the temporary link.
    auto guard = co_await staging_.lock();
    auto staged = co_await actions_.stage(*release);
    if (!staged) co_return fail(std::move(staged.error()));
    // Asked after staging, which can take minutes, so the answer is fresh when activation begins.
    // On Busy the staged folder remains and a later call can reuse it.
    if (respect_activity && gate_holds_back()) co_return ApplyOutcome{Busy{}};
    if (auto activated = co_await actions_.activate(release->version); !activated)
      co_return fail(std::move(activated.error()));
  }
  spawn_delayed_restart(release->version);
  co_return ApplyOutcome{Applied{release->version}};
}

rt::Awaitable<void> Updater::run() {
  auto wake = wake_.subscribe();
  (void)co_await rt::with_timeout(clock_, first_check_after, wake.wait_ready());
  (void)wake.get();
  Schedule s;
  bool first = true;
  for (;;) {
    // Reads and clears in one step: a request arriving during the check below sets the flag again
    // and is served on the next pass.
    const bool requested = check_requested_.exchange(false);
    const auto now = wall_now();
    // The due time must lie ahead, but by no more than one interval. If the next check is set for
    // 11:00 and the clock is put back to 08:00, it is three hours off, so the check runs now
    // instead of waiting.
    const bool scheduled = s.next_check_ms && *s.next_check_ms > now && *s.next_check_ms <= now + check_interval_ms;
    if (first || requested || !scheduled) co_await check(s);
    first = false;
    co_await restart_if_installed(s);

    // The pause runs from one second to one minute: 1,500 ms left sleeps 1.5 s, an hour left
    // sleeps 60 s, and 400 ms or an overdue check sleeps 1 s. The upper bound lets
    // restart_if_installed look at the disk regularly between checks.
    rt::Duration pause = seconds(1);
    if (s.next_check_ms) {
      const auto left = *s.next_check_ms - wall_now();
      if (left >= 1000) pause = std::min<rt::Duration>(milliseconds(left), longest_sleep);
    }
    (void)co_await rt::with_timeout(clock_, pause, wake.wait_ready());
    (void)wake.get();
  }
}

rt::Awaitable<void> Updater::check(Schedule& s) {
  auto release = co_await actions_.read_metadata();
  if (!release) {
    auto text = release.error().chain_text(": ");
    LOG_DEBUG(log_target, "update check failed", {"error", text});
    // Only the error field changes, so the last known release stays visible to subscribers.
    status_.modify([&](api::UpdateStatus& v) { v.error = text; });
    // Stops at the maximum instead of wrapping to 0, which would make the index below underflow.
    if (s.failures < std::numeric_limits<unsigned>::max()) ++s.failures;
    // failures is at least 1 here. The first failure picks index 0, 60 s; the fifth gives min(5,
    // 4) - 1 = 3, 30 minutes.
    s.next_check_ms = wall_now() + backoff_ms[std::min<std::size_t>(s.failures, backoff_ms.size()) - 1];
    co_return;
  }
  const bool newer = is_newer_version(release->version, running_version);
  if (newer) LOG_INFO(log_target, "update available", {"latest", release->version}, {"current", running_version});
  const auto now = wall_now();
  status_.send(api::UpdateStatus{.current_version = std::string(running_version),
                                 .latest_version = release->version,
                                 .update_available = newer,
                                 .checked_at = std::max<std::int64_t>(now, 0),
                                 .error = std::nullopt});
  s.failures = 0;
  // Set before auto_update, which may wait a long time; if the hour passes meanwhile, the next
  // pass checks at once.
  s.next_check_ms = now + check_interval_ms;
  if (newer) co_await auto_update(s);
}

rt::Awaitable<void> Updater::auto_update(Schedule& s) {
  if (!auto_update_enabled(config_.feed.env)) co_return;
  if (!std::holds_alternative<ManagedInstall>(config_.layout)) co_return;
  auto release = co_await actions_.read_metadata();
  if (!release) {
    LOG_WARN(log_target, "auto-update staging fetch failed", {"error", release.error().chain_text()});
    co_return;
  }
  // The metadata was read afresh, so the version is compared again rather than taken from check().
  if (!is_newer_version(release->version, running_version)) co_return;
  {
    // Staged ahead of any waiting, so the apply below normally finds the folder ready. The lock's
    // scope must end here because apply_update takes the same lock itself.
    auto guard = co_await staging_.lock();
    if (auto staged = co_await actions_.stage(*release); !staged) {
      LOG_WARN(log_target, "auto-update staging failed", {"error", staged.error().chain_text()});
      co_return;
    }
  }
  s.auto_deferral_logged = false;
  for (;;) {
    while (gate_holds_back()) {
      if (!s.auto_deferral_logged) {
        s.auto_deferral_logged = true;
        LOG_INFO(log_target, "auto-update deferred: sessions or terminals active");
      }
      co_await rt::sleep(clock_, deferral_poll);
    }
    // Passing true makes apply_update ask the gate once more after its own staging step; Busy
    // brings control back to the wait above.
    auto applied = co_await apply_update(true);
    if (!applied) {
      LOG_WARN(log_target, "auto-update failed", {"error", applied.error().chain_text()});
      co_return;
    }
    if (auto* done = std::get_if<Applied>(&*applied)) {
      LOG_INFO(log_target, "auto-update applied; service restarting", {"version", done->version});
      co_return;
    }
    // The flag is shared with the wait loop, so one deferral is logged once, whichever place
    // notices it first.
    if (!s.auto_deferral_logged) {
      s.auto_deferral_logged = true;
      LOG_INFO(log_target, "auto-update deferred: activity began while staging the update");
    }
  }
}

rt::Awaitable<void> Updater::restart_if_installed(Schedule& s) {
  if (!restartable_) co_return;
  auto installed = co_await actions_.installed_version();
  // Stops when nothing is installed, when it is not newer than the running version, or when this
  // task already tried it: running 1.2.0 with 1.3.0 installed goes on once, then matches
  // restarted_for.
  if (!installed || !is_newer_version(*installed, running_version) || installed == s.restarted_for) co_return;
  {
    std::lock_guard lock(mutex_);
    if (installed == restarting_for_) co_return;
  }
  if (!gate_holds_back()) {
    // Remembered before the attempt, so a failed restart is logged once and not retried for this
    // version; a different newer version is tried again.
    s.restarted_for = installed;
    LOG_INFO(log_target, "newer version installed; restarting service", {"installed", *installed},
             {"running", running_version});
    if (auto r = co_await restart_service(); !r)
      LOG_WARN(log_target, restart_failed_text, {"error", r.error().chain_text()});
  } else if (!s.install_deferral_logged) {
    // Never reset, so the deferral is logged once per task, while the gate is still asked on each
    // later pass.
    s.install_deferral_logged = true;
    LOG_INFO(log_target, "newer version installed; restart deferred: sessions or terminals active, or waiting for the app",
             {"installed", *installed}, {"running", running_version});
  }
}

}  // namespace tessarin::engine::updater
