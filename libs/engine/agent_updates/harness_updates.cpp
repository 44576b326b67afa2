/*
 * Keeps the update state of each agent kind and sends the whole list to watchers when one changes.
 * Edits go through `write_state`, which refreshes the policy from the preferences, applies the
 * caller's change and publishes, all under the state lock. The table of running updates decides
 * what a policy change, a reconcile or a cancel may do to a kind. Cancelling only signals the
 * entry's token; the entry stays until `unregister_running` removes it, and `shutdown` waits for
 * that table to empty.
 */
#include "engine/agent_updates/harness_updates.hpp"

#include <algorithm>
#include <system_error>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "engine/agent_updates/update_check.hpp"

namespace tessarin::engine::agent_updates {

constexpr std::string_view log_target = "tessarin_engine::harness_updates";

using api::HarnessUpdatePhase;
using api::HarnessUpdatePolicy;
using api::HarnessUpdate;

namespace {

constexpr auto settle_limit = std::chrono::seconds(900);

// The manual command is left unset here; the constructor fills it in for the kinds the service
// starts with.
HarnessUpdate later_created(HarnessKind kind) {
  HarnessUpdate state;
  state.harness = kind;
  state.channel = "stable";
  state.can_apply = kind_defaults(kind).can_apply;
  return state;
}

bool one_of(HarnessUpdatePhase phase, std::initializer_list<HarnessUpdatePhase> phases) {
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

}  // namespace

KindDefaults kind_defaults(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return {true, "claude update"};
    case HarnessKind::Codex: return {false, "Update Codex with its original installer or package manager"};
    case HarnessKind::Cursor: return {true, "cursor-agent update"};
    case HarnessKind::Devin: return {false, "devin --version"};
    case HarnessKind::Grok: return {true, "grok update"};
    case HarnessKind::Hermes: return {true, "hermes update"};
    case HarnessKind::Pi: return {true, "pi update --self"};
    case HarnessKind::Opencode: return {true, "opencode upgrade"};
    case HarnessKind::Antigravity: return {false, "Update the configured Antigravity ACP server"};
    case HarnessKind::Mock: return {false, std::nullopt};
  }
  // Reached for a value outside the listed enumerators: it cannot be applied and has no manual
  // command.
  return {};
}

// Resolving links first means that a link pointed at another file changes the fingerprint even
// when both files have the same size. A program that cannot be resolved or measured has no
// fingerprint.
std::optional<ExecutableFingerprint> fingerprint_of(const std::filesystem::path& executable) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(executable, ec);
  if (ec) return std::nullopt;
  ExecutableFingerprint out;
  out.path = canonical;
  out.size = std::filesystem::file_size(canonical, ec);
  if (ec) return std::nullopt;
  auto modified = std::filesystem::last_write_time(canonical, ec);
  // An unreadable time only leaves this field empty; path and size can still be compared.
  if (!ec) out.modified = modified;
  return out;
}

// Being woken does not grant a permit: another caller may take it first, so the count is read
// again under the lock. The lock's scope closes before the wait, otherwise `release` could not get
// in to raise the count.
rt::Awaitable<Permits::Held> Permits::acquire() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (free_ > 0) {
        --free_;
        co_return Held(this);
      }
    }
    co_await freed_.notified();
  }
}

std::size_t Permits::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

void Permits::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

std::shared_ptr<HarnessUpdates> HarnessUpdates::open(UpdatesConfig config) {
  // The constructor is private, so `make_shared` cannot reach it. The object must be owned by a
  // shared pointer because the background work calls `shared_from_this`.
  return std::shared_ptr<HarnessUpdates>(new HarnessUpdates(std::move(config)));
}

// The preferences are read through `config_`, not the moved-from parameter, which works because
// `config_` is declared before `prefs_`. The mock is left out of `kinds_`, and so out of every
// published list.
HarnessUpdates::HarnessUpdates(UpdatesConfig config)
    : config_(std::move(config)), prefs_(read_update_prefs(config_.data_dir)), watch_(UpdateStates{}) {
  for (auto kind : config_.registry->kinds())
    if (kind != HarnessKind::Mock) kinds_.push_back(kind);
  std::lock_guard lock(states_mu_);
  for (auto kind : kinds_) {
    const auto policy = policy_of(kind);
    const bool enabled = std::find(config_.enabled.begin(), config_.enabled.end(), kind) != config_.enabled.end();
    auto defaults = kind_defaults(kind);
    HarnessUpdate& state = states_[kind];
    state = later_created(kind);
    state.policy = policy;
    // An enabled kind with policy Notify starts as Checking; one that is not enabled, or has
    // policy Off, starts as Dormant. This only sets the phase and starts no check.
    state.phase = enabled && policy != HarnessUpdatePolicy::Off ? HarnessUpdatePhase::Checking
                                                               : HarnessUpdatePhase::Dormant;
    state.manual_command = defaults.manual_command;
  }
  publish_locked();
}

ProbeContext HarnessUpdates::probe_context() const {
  // The client is a borrowed pointer, null when none is configured, so the context must not
  // outlive this service.
  return {.client = config_.http.get(), .hosts = ProbeHosts::from(config_.env), .env = config_.env, .clock = config_.clock};
}

HarnessUpdatePolicy HarnessUpdates::policy_of(HarnessKind kind) const {
  std::lock_guard lock(prefs_mu_);
  auto found = prefs_.policies.find(kind);
  // A kind the user never set a policy for reads as Notify.
  return found == prefs_.policies.end() ? HarnessUpdatePolicy::Notify : found->second;
}

std::optional<std::string> HarnessUpdates::dismissed_version(HarnessKind kind) const {
  std::lock_guard lock(prefs_mu_);
  auto found = prefs_.dismissed_versions.find(kind);
  if (found == prefs_.dismissed_versions.end()) return std::nullopt;
  return found->second;
}

bool HarnessUpdates::is_running(HarnessKind kind) const {
  std::lock_guard lock(running_mu_);
  return running_.contains(kind);
}

HarnessUpdate HarnessUpdates::state_of(HarnessKind kind) const {
  std::lock_guard lock(states_mu_);
  auto found = states_.find(kind);
  if (found != states_.end()) return found->second;
  auto fresh = later_created(kind);
  fresh.policy = policy_of(kind);
  return fresh;
}

// Follows the order of `kinds_`, so a state stored for a kind outside that list is kept but not
// shown here.
UpdateStates HarnessUpdates::snapshot() const {
  std::lock_guard lock(states_mu_);
  UpdateStates list;
  for (auto kind : kinds_)
    if (auto found = states_.find(kind); found != states_.end()) list.push_back(found->second);
  return list;
}

// The caller holds the state lock. The policy is copied in on each call, so a stored state catches
// up with the preferences at its next write.
HarnessUpdate& HarnessUpdates::state_locked(HarnessKind kind) {
  auto [it, inserted] = states_.try_emplace(kind, later_created(kind));
  it->second.policy = policy_of(kind);
  return it->second;
}

// Sending while the state lock is held keeps the lists in the order of the changes, so an older
// list cannot overtake a newer one.
void HarnessUpdates::publish_locked() {
  UpdateStates list;
  for (auto kind : kinds_)
    if (auto found = states_.find(kind); found != states_.end()) list.push_back(found->second);
  watch_.send(std::move(list));
}

// `change` runs under the state lock, which is not recursive: calling `state_of`, `snapshot` or
// `write_state` from inside it would deadlock.
void HarnessUpdates::write_state(HarnessKind kind, const std::function<void(HarnessUpdate&)>& change) {
  std::lock_guard lock(states_mu_);
  change(state_locked(kind));
  publish_locked();
}

void HarnessUpdates::save_prefs() {
  // Held through the write: saves never interleave and write the newest.
  std::lock_guard lock(prefs_mu_);
  write_update_prefs(config_.data_dir, prefs_);
}

// Without a version the latest known one is dismissed; if there is none either, nothing is saved
// or published.
HarnessUpdate HarnessUpdates::dismiss_update(HarnessKind kind, std::optional<std::string> version) {
  if (!version) version = state_of(kind).latest_version;
  if (!version) return state_of(kind);
  {
    // This scope must end before `save_prefs`, which takes the same lock again.
    std::lock_guard lock(prefs_mu_);
    prefs_.dismissed_versions[kind] = *version;
  }
  save_prefs();
  write_state(kind, [](HarnessUpdate& state) {
    if (state.phase == HarnessUpdatePhase::Available) state.phase = HarnessUpdatePhase::Current;
  });
  return state_of(kind);
}

// The caller holds the running lock, so the entry cannot vanish between the lookup and the signal.
// An update in Downloading is cancelled and gives true; one in Installing gives false and runs on,
// so an install is not interrupted halfway.
bool HarnessUpdates::cancel_locked(HarnessKind kind) {
  const auto phase = state_of(kind).phase;
  auto found = running_.find(kind);
  if (found == running_.end() ||
      !one_of(phase, {HarnessUpdatePhase::WaitingForIdle, HarnessUpdatePhase::Preparing,
                      HarnessUpdatePhase::Downloading}))
    return false;
  found->second.cancel.cancel();
  return true;
}

bool HarnessUpdates::cancel_update(HarnessKind kind) {
  std::lock_guard lock(running_mu_);
  return cancel_locked(kind);
}

HarnessUpdate HarnessUpdates::set_update_policy(HarnessKind kind, HarnessUpdatePolicy policy) {
  // Taken before anything changes, since the choice at the end depends on whether an update was
  // already on offer.
  const auto before = state_of(kind);
  {
    std::lock_guard running(running_mu_);
    {
      std::lock_guard prefs(prefs_mu_);
      prefs_.policies[kind] = policy;
    }
    auto entry = running_.find(kind);
    const bool has_entry = entry != running_.end();
    // Off stops a running update however it was started, while Notify stops only an automatic one.
    // For example, on a switch to Notify an automatic update in Downloading is cancelled, but one
    // the user started goes on. From Installing onwards neither policy interrupts it.
    if (has_entry && (policy == HarnessUpdatePolicy::Off || (policy == HarnessUpdatePolicy::Notify && entry->second.automatic)) &&
        !one_of(state_of(kind).phase,
                {HarnessUpdatePhase::Installing, HarnessUpdatePhase::Verifying, HarnessUpdatePhase::Updated}))
      entry->second.cancel.cancel();
    // Written with the running lock still held, so no update can register between the lookup and
    // the move to Dormant. With an entry present the phase is left to the running update, and this
    // write just refreshes and publishes the policy.
    write_state(kind, [&](HarnessUpdate& state) {
      if (policy == HarnessUpdatePolicy::Off && !has_entry) {
        state.phase = HarnessUpdatePhase::Dormant;
        state.error.reset();
      }
    });
  }
  save_prefs();
  // An update already on offer can start without another check. In the other cases, unless the
  // policy is Off, a new check finds out where the kind stands.
  if (before.phase == HarnessUpdatePhase::Available && policy == HarnessUpdatePolicy::AutoWhenIdle && before.can_apply) {
    start_automatic_update_if_due(shared_from_this(), kind);
  } else if (policy != HarnessUpdatePolicy::Off) {
    spawn_background([self = shared_from_this(), kind]() -> rt::Awaitable<void> {
      (void)co_await check_one_harness(self, kind);
    });
  }
  return state_of(kind);
}

rt::Awaitable<void> HarnessUpdates::reconcile_enabled_harnesses() {
  auto enabled = co_await config_.registry->enabled_kinds();
  auto is_enabled = [&](HarnessKind kind) { return std::find(enabled.begin(), enabled.end(), kind) != enabled.end(); };
  for (auto kind : kinds_) {
    if (is_enabled(kind)) continue;
    // Taken anew for each kind and released without a wait in between; the single `co_await` of
    // this function comes before the loop.
    std::lock_guard running(running_mu_);
    cancel_locked(kind);
    // A cancelled update is still in the table until it unregisters, so its state is left alone
    // here.
    if (running_.contains(kind)) continue;
    write_state(kind, [](HarnessUpdate& state) {
      state.phase = HarnessUpdatePhase::Dormant;
      state.progress.reset();
      state.error.reset();
    });
  }
  std::vector<HarnessKind> to_check;
  // Only dormant kinds are picked: one that is Current or Available already has a result and is
  // not checked again.
  for (const auto& state : snapshot())
    if (is_enabled(state.harness) && state.phase == HarnessUpdatePhase::Dormant &&
        state.policy != HarnessUpdatePolicy::Off)
      to_check.push_back(state.harness);
  if (to_check.empty()) co_return;
  spawn_background([self = shared_from_this(), to_check]() -> rt::Awaitable<void> {
    // The kinds are checked one after the other on a single task.
    for (auto kind : to_check) (void)co_await check_one_harness(self, kind);
  });
}

rt::Awaitable<bool> HarnessUpdates::is_enabled(HarnessKind kind) {
  auto enabled = co_await config_.registry->enabled_kinds();
  co_return std::find(enabled.begin(), enabled.end(), kind) != enabled.end();
}

rt::Awaitable<bool> HarnessUpdates::is_checkable(HarnessKind kind) {
  if (policy_of(kind) == HarnessUpdatePolicy::Off) co_return false;
  co_return co_await is_enabled(kind);
}

// Made on first use and not removed afterwards, so all callers for a kind share one mutex.
// Dropping an entry while someone holds it would let a second caller lock a fresh one.
std::shared_ptr<rt::AsyncMutex> HarnessUpdates::kind_lock(HarnessKind kind) {
  std::lock_guard lock(locks_mu_);
  auto& slot = kind_locks_[kind];
  if (!slot) slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

void HarnessUpdates::store_fingerprint(HarnessKind kind, ExecutableFingerprint fingerprint) {
  std::lock_guard lock(fingerprints_mu_);
  fingerprints_[kind] = std::move(fingerprint);
}

std::optional<ExecutableFingerprint> HarnessUpdates::stored_fingerprint(HarnessKind kind) const {
  std::lock_guard lock(fingerprints_mu_);
  auto found = fingerprints_.find(kind);
  if (found == fingerprints_.end()) return std::nullopt;
  return found->second;
}

void HarnessUpdates::store_antigravity_release(AntigravityRelease release) {
  std::lock_guard lock(antigravity_mu_);
  antigravity_release_ = std::move(release);
}

std::optional<AntigravityRelease> HarnessUpdates::antigravity_release() const {
  std::lock_guard lock(antigravity_mu_);
  return antigravity_release_;
}

// False means the kind already has an entry; that entry is kept and the new one is not stored.
bool HarnessUpdates::register_running(HarnessKind kind, RunningUpdate entry) {
  std::lock_guard lock(running_mu_);
  return running_.try_emplace(kind, std::move(entry)).second;
}

void HarnessUpdates::unregister_running(HarnessKind kind) {
  {
    std::lock_guard lock(running_mu_);
    // Must come before the publish: a waiter woken earlier would still find the entry and go back
    // to waiting.
    running_.erase(kind);
  }
  // Wakes a shutdown that waits for the running updates to settle.
  std::lock_guard lock(states_mu_);
  publish_locked();
}

std::optional<RunningUpdate> HarnessUpdates::running_entry(HarnessKind kind) const {
  std::lock_guard lock(running_mu_);
  auto found = running_.find(kind);
  if (found == running_.end()) return std::nullopt;
  return found->second;
}

// `set_update_policy` can only cancel an entry it finds, so an apply registered just after the
// policy changed is caught by calling this. An update the user started is left running.
void HarnessUpdates::cancel_if_no_longer_automatic(HarnessKind kind) {
  std::lock_guard lock(running_mu_);
  auto found = running_.find(kind);
  if (found != running_.end() && found->second.automatic && policy_of(kind) != HarnessUpdatePolicy::AutoWhenIdle)
    found->second.cancel.cancel();
}

// Keyed by text, not by kind, so two kinds that pass the same key exclude each other.
std::shared_ptr<rt::AsyncMutex> HarnessUpdates::location_lock(const std::string& key) {
  std::lock_guard lock(locks_mu_);
  auto& slot = location_locks_[key];
  if (!slot) slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

void HarnessUpdates::forget_dismissed(HarnessKind kind) {
  {
    std::lock_guard lock(prefs_mu_);
    // With nothing dismissed the preferences file is not rewritten.
    if (prefs_.dismissed_versions.erase(kind) == 0) return;
  }
  save_prefs();
}

void HarnessUpdates::settle_updated_phase(HarnessKind kind) {
  spawn_background([self = shared_from_this(), kind]() -> rt::Awaitable<void> {
    co_await rt::sleep(self->config_.clock.get(), std::chrono::seconds(4));
    self->write_state(kind, [](HarnessUpdate& state) {
      // The phase may have moved on during the sleep, for instance to Checking; then it is left as
      // it is.
      if (state.phase == HarnessUpdatePhase::Updated)
        state.phase = state.policy == HarnessUpdatePolicy::Off ? HarnessUpdatePhase::Dormant : HarnessUpdatePhase::Current;
    });
  });
}

void HarnessUpdates::spawn_background(std::function<rt::Awaitable<void>()> work) {
  // Once `shutdown` has cancelled the token no new work is accepted, so nothing is added behind
  // its wait.
  if (!config_.executor || token_.is_cancelled()) return;
  (void)background_.spawn(config_.executor, [work = std::move(work)]() -> rt::Awaitable<Result<void>> {
    co_await work();
    co_return Result<void>{};
  });
}

rt::Awaitable<void> HarnessUpdates::shutdown() {
  // Comes first so that `spawn_background` refuses new work before the existing tasks are aborted
  // and waited for.
  token_.cancel();
  {
    std::lock_guard lock(running_mu_);
    for (auto& [kind, entry] : running_) entry.cancel.cancel();
  }
  background_.abort_all();
  co_await background_.wait();
  // Subscribed before the table is first read, so a publish that follows the read reaches this
  // receiver.
  auto changes = subscribe();
  auto settled = [&]() -> rt::Awaitable<void> {
    auto any_running = [&] {
      std::lock_guard lock(running_mu_);
      return !running_.empty();
    };
    // Any state change wakes this loop, not just an update that ended, so the table is read again
    // each time. The lock is released inside `any_running`, before the wait.
    while (any_running()) {
      if (!co_await changes.next()) break;
    }
  };
  auto waiting = settled();
  auto waited = co_await rt::with_timeout(config_.clock.get(), settle_limit, std::move(waiting));
  // Running out of time is logged and not reported to the caller; the shutdown then returns with
  // the entry still in the table.
  if (!waited) LOG_WARN(log_target, "timed out waiting for harness update to settle during shutdown");
}

rt::Awaitable<std::expected<std::filesystem::path, std::string>> resolve_agent_executable(
    harness::HarnessRegistry& registry, HarnessKind kind) {
  auto adapter = co_await registry.get(kind);
  if (!adapter) co_return std::unexpected(adapter.error().text());
  // The job holds its own reference to the adapter while it runs on the blocking pool.
  auto find = [adapter = *adapter] { return adapter->resolve_executable(); };
  auto found = co_await rt::run_blocking(std::move(find));
  // The outer check covers a job that failed, the inner one an adapter that found no program; both
  // give the same text.
  if (!found || !*found) co_return std::unexpected(std::string(executable_unavailable));
  co_return std::move(**found);
}

}  // namespace tessarin::engine::agent_updates
