/*
 * Keeps one entry per agent kind, a factory or a finished adapter, and swaps the factory for the
 * adapter once a lookup has built it. Callers copy the entry out under a short mutex and do the
 * slow work, constructors and program searches, on the blocking pool. The listed kinds, the
 * preferences and the held kinds each have a mutex of their own. Command and skill listings first
 * wait until the kind is free of an update, then look up its adapter and ask it on a separate
 * task. `build_harness_registry` puts it all together: the mock, the factories, then the cut for
 * cloud devices.
 */
#include "harness/registry/harness_registry.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "harness/install/install_method.hpp"
#include "harness/launch/login_shell.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::harness {

using RL = ReasoningLevel;

std::vector<HarnessInfo> builtin_harness_infos() {
  auto info = [](HarnessKind kind, const char* name, SteeringModeName mode, std::vector<RL> levels) {
    // Positional, so the order must follow the fields of `HarnessInfo`. The last three (installed,
    // can_install, enabled) are starting values: for a kind that is still a factory, `infos()`
    // replaces them with what it finds.
    return HarnessInfo{kind, name, true, mode, std::move(levels), true, false, std::nullopt};
  };
  constexpr auto step = SteeringModeName::StepBoundary;
  constexpr auto turn = SteeringModeName::TurnBoundary;
  return {
      info(HarnessKind::ClaudeCode, "Claude Code", step, {RL::Low, RL::Medium, RL::High, RL::Xhigh, RL::Max}),
      info(HarnessKind::Codex, "Codex", step,
           {RL::Minimal, RL::Low, RL::Medium, RL::High, RL::Xhigh, RL::Max, RL::Ultra}),
      info(HarnessKind::Cursor, "Cursor", step, {}),
      info(HarnessKind::Devin, "Devin", turn, {}),
      info(HarnessKind::Grok, "Grok", turn, {RL::Low, RL::Medium, RL::High}),
      info(HarnessKind::Hermes, "Hermes", turn, {}),
      info(HarnessKind::Pi, "Pi", step, {}),
      info(HarnessKind::Opencode, "OpenCode", turn, {RL::Low, RL::Medium, RL::High, RL::Xhigh, RL::Max}),
      info(HarnessKind::Antigravity, "Antigravity", turn, {}),
  };
}

HarnessRegistry::HarnessRegistry(InstallCheck can_install)
    : can_install_(std::move(can_install)), changed_(std::monostate{}) {}

// Registering a kind again replaces its entry, a built adapter included, so the next `get` builds
// from the new factory; the kind keeps its place in `kinds_`. A kind that already came in through
// `insert_ready` counts as known and is not added to the list.
void HarnessRegistry::register_factory(HarnessKind kind, HarnessFactory factory) {
  bool is_new = false;
  {
    std::lock_guard lock(entries_mutex_);
    is_new = !entries_.contains(kind);
    entries_.insert_or_assign(kind, Entry(std::make_shared<const HarnessFactory>(std::move(factory))));
  }
  // The two mutexes are taken in turn, not nested. The entry is stored first, so a kind that shows
  // up in the list through this call already has something to look up.
  if (is_new) {
    std::lock_guard lock(kinds_mutex_);
    kinds_.push_back(kind);
  }
}

// Leaves `kinds_` alone: a kind stored only this way can be had from `get`, but `kinds`, `infos`
// and `enabled_kinds` do not show it.
void HarnessRegistry::insert_ready(HarnessKind kind, HarnessPtr adapter) {
  std::lock_guard lock(entries_mutex_);
  entries_.insert_or_assign(kind, Entry(std::move(adapter)));
}

void HarnessRegistry::retain(const std::vector<HarnessKind>& keep_entries, const std::vector<HarnessKind>& listed) {
  {
    // Entries go before the list is cut, so for a moment a kind can be listed without an entry;
    // `enabled_kinds` and `infos` skip such a kind.
    std::lock_guard lock(entries_mutex_);
    std::erase_if(entries_, [&](const auto& item) {
      return std::find(keep_entries.begin(), keep_entries.end(), item.first) == keep_entries.end();
    });
  }
  std::lock_guard lock(kinds_mutex_);
  std::erase_if(kinds_, [&](HarnessKind k) { return std::find(listed.begin(), listed.end(), k) == listed.end(); });
}

// Gives a copy, whose shared pointer keeps the adapter or factory alive after the mutex is
// released, even if the map's entry is replaced or removed meanwhile.
std::optional<HarnessRegistry::Entry> HarnessRegistry::entry(HarnessKind kind) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(kind);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Handed out as a shared pointer so that the caller can await the lock with `entries_mutex_` free.
// `retain` does not remove these locks, so a waiter and a later caller still meet on the same one.
std::shared_ptr<rt::AsyncMutex> HarnessRegistry::build_lock(HarnessKind kind) {
  std::lock_guard lock(entries_mutex_);
  auto& slot = build_locks_[kind];
  if (!slot) slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

rt::Awaitable<HarnessResult<HarnessPtr>> HarnessRegistry::get(HarnessKind kind) {
  auto missing = [kind] { return HarnessError::binary_not_found(std::string(proto::harness_display_name(kind))); };
  auto found = entry(kind);
  if (!found) co_return harness_fail(missing());
  if (auto* ready = std::get_if<HarnessPtr>(&*found)) co_return *ready;

  // One construction per kind at a time; later callers find it ready.
  auto serial = build_lock(kind);
  auto guard = co_await serial->lock();
  // Looked up again because the kind may have been built, replaced or removed while this caller
  // queued; a second caller normally ends here with the first one's adapter.
  found = entry(kind);
  if (!found) co_return harness_fail(missing());
  if (auto* ready = std::get_if<HarnessPtr>(&*found)) co_return *ready;
  // Held on to for two uses: the pool job runs it, and its address later tells whether the map
  // still holds this same factory.
  auto factory = std::get<std::shared_ptr<const HarnessFactory>>(*found);
  // Named: GCC 12 frees the temporaries of a co_await expression too early.
  auto work = [factory] { return factory->make(); };
  auto made = co_await rt::run_blocking(std::move(work));
  // Two layers can fail. The outer one is the pool job itself, reported as a protocol error; the
  // inner one is the constructor's own error, passed on as it is. Either way the entry stays a
  // factory.
  if (!made) co_return harness_fail(HarnessError::protocol(made.error().chain_text()));
  if (!*made) co_return harness_fail(std::move(made->error()));
  HarnessPtr adapter = std::move(**made);
  {
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.find(kind);
    // The entry may have been replaced meanwhile: only our factory is swapped.
    if (it != entries_.end()) {
      // If another adapter was stored meanwhile, the caller gets that one and the new one is
      // dropped. If the entry is now a different factory, or gone, the caller still gets the
      // adapter just built but the map is left as it is, so the next `get` goes by the new state.
      auto* still = std::get_if<std::shared_ptr<const HarnessFactory>>(&it->second);
      if (still != nullptr && *still == factory) it->second = adapter;
      else if (auto* other = std::get_if<HarnessPtr>(&it->second)) adapter = *other;
    }
  }
  co_return adapter;
}

bool HarnessRegistry::entry_available(const Entry& e) {
  if (const auto* ready = std::get_if<HarnessPtr>(&e)) return (*ready)->is_available();
  const auto& factory = std::get<std::shared_ptr<const HarnessFactory>>(e);
  // A factory without an availability check counts as not installed.
  return factory->available ? factory->available() : false;
}

rt::Awaitable<bool> HarnessRegistry::is_available(HarnessKind kind) {
  auto found = entry(kind);
  if (!found) co_return false;
  auto work = [e = std::move(*found)] { return entry_available(e); };
  auto answer = co_await rt::run_blocking(std::move(work));
  // A pool job that failed reads as not available, the same answer as for a kind without an entry.
  co_return answer.value_or(false);
}

std::vector<HarnessKind> HarnessRegistry::kinds() const {
  std::lock_guard lock(kinds_mutex_);
  return kinds_;
}

bool HarnessRegistry::contains(HarnessKind kind) const {
  std::lock_guard lock(entries_mutex_);
  return entries_.contains(kind);
}

void HarnessRegistry::set_prefs(HarnessPrefs prefs) {
  std::lock_guard lock(prefs_mutex_);
  prefs_ = std::move(prefs);
}

HarnessPrefs HarnessRegistry::prefs() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_;
}

void HarnessRegistry::set_disabled(std::vector<HarnessKind> disabled) {
  std::lock_guard lock(prefs_mutex_);
  prefs_.disabled = std::move(disabled);
}

// `change` runs with `prefs_mutex_` held, so it must not call back into the registry's preference
// methods: the mutex is not recursive. The returned copy is taken under the same lock and thus
// shows exactly this change, without a later one mixed in.
std::vector<HarnessKind> HarnessRegistry::change_disabled(
    const std::function<void(std::vector<HarnessKind>&)>& change) {
  std::lock_guard lock(prefs_mutex_);
  change(prefs_.disabled);
  return prefs_.disabled;
}

std::vector<std::string> HarnessRegistry::change_project_settings(
    const std::function<void(std::vector<std::string>&)>& change) {
  std::lock_guard lock(prefs_mutex_);
  change(prefs_.project_settings);
  return prefs_.project_settings;
}

std::vector<HarnessKind> HarnessRegistry::disabled() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_.disabled;
}

rt::Awaitable<std::vector<HarnessKind>> HarnessRegistry::enabled_kinds() {
  // The disabled list is copied before the pool trip; a switch flipped during the searches shows
  // up in the next call.
  auto off = disabled();
  std::vector<std::pair<HarnessKind, Entry>> candidates;
  for (auto kind : kinds()) {
    // Disabled kinds are dropped before the searches, so no time goes into looking for their
    // programs. The order of `kinds()` carries over to the result.
    if (kind == HarnessKind::Mock || std::find(off.begin(), off.end(), kind) != off.end()) continue;
    if (auto found = entry(kind)) candidates.emplace_back(kind, std::move(*found));
  }
  // One pool trip for every program search.
  auto work = [candidates = std::move(candidates)] {
    std::vector<HarnessKind> out;
    for (const auto& [kind, e] : candidates)
      if (entry_available(e)) out.push_back(kind);
    return out;
  };
  auto answer = co_await rt::run_blocking(std::move(work));
  // A failed pool job gives an empty list, which a caller cannot tell from no kind being enabled.
  co_return answer ? std::move(*answer) : std::vector<HarnessKind>{};
}

rt::Awaitable<std::vector<HarnessInfo>> HarnessRegistry::infos() {
  auto off = disabled();
  std::vector<std::pair<HarnessKind, Entry>> entries;
  for (auto kind : kinds())
    if (auto found = entry(kind)) entries.emplace_back(kind, std::move(*found));
  // Program searches (availability, install methods) block: one pool trip
  // answers every kind, since a trip each costs more than the searches under load.
  auto work = [entries = std::move(entries), check = can_install_] {
    std::vector<HarnessInfo> out;
    out.reserve(entries.size());
    for (const auto& [kind, e] : entries) {
      HarnessInfo info;
      // A built adapter describes itself; a kind that is still a factory is described by the
      // `info` it was registered with. Listing therefore constructs no adapter.
      if (const auto* ready = std::get_if<HarnessPtr>(&e)) {
        const auto& adapter = **ready;
        info = HarnessInfo{adapter.kind(),
                           adapter.display_name(),
                           adapter.supports_steering(),
                           adapter.steering_mode() == SteeringMode::TurnBoundary ? SteeringModeName::TurnBoundary
                                                                                  : SteeringModeName::StepBoundary,
                           adapter.reasoning_levels(),
                           adapter.is_available(),
                           false,
                           std::nullopt};
      } else {
        const auto& factory = std::get<std::shared_ptr<const HarnessFactory>>(e);
        info = factory->info;
        // Overrides the template's value: a template that says installed = true becomes false when
        // the search does not find the program.
        info.installed = entry_available(e);
      }
      info.can_install = check ? check(kind) : false;
      out.push_back(std::move(info));
    }
    return out;
  };
  auto checked = co_await rt::run_blocking(std::move(work));
  if (!checked) co_return std::vector<HarnessInfo>{};
  // Enabled as enabled_kinds() says: listed, not turned off, installed.
  for (auto& info : *checked)
    info.enabled = info.id != HarnessKind::Mock && std::find(off.begin(), off.end(), info.id) == off.end() &&
                   info.installed;
  co_return std::move(*checked);
}

void HarnessRegistry::set_held(HarnessKind kind, bool held) {
  {
    std::lock_guard lock(held_mutex_);
    if (held) held_.insert(kind);
    else held_.erase(kind);
  }
  // Sent after the mutex is released. The signal does not name a kind, so a waiter has to check
  // its own kind again, as the loop in `get_when_ready` does.
  changed_.send(std::monostate{});
}

bool HarnessRegistry::is_held(HarnessKind kind) const {
  std::lock_guard lock(held_mutex_);
  return held_.contains(kind);
}

// Callers share one lock per kind, and an entry once made stays in the map. Handing out a fresh
// lock while someone still holds the old one would let an update run beside a user of the program.
std::shared_ptr<rt::AsyncRwLock> HarnessRegistry::update_lock(HarnessKind kind) {
  std::lock_guard lock(update_locks_mutex_);
  auto& slot = update_locks_[kind];
  if (!slot) slot = std::make_shared<rt::AsyncRwLock>();
  return slot;
}

rt::Awaitable<rt::ReadGuard> HarnessRegistry::get_when_ready(HarnessKind kind) {
  // Subscribed before the first look, so a release between the look and the
  // wait is not missed.
  auto changes = subscribe_changes();
  auto lock = update_lock(kind);
  for (;;) {
    // While the kind is held, the wait is on the change signal and without a lease, so that an
    // update can get the write side.
    if (is_held(kind)) {
      (void)co_await changes.next();
      continue;
    }
    auto lease = co_await lock->read();
    // An update may have taken the kind while we queued for the lock: give
    // the lease back so its write side can go ahead, and wait again.
    if (!is_held(kind)) co_return lease;
  }
}

namespace {

// Listings run on a task of their own that holds the kind's update guard;
// the caller only awaits it.
template <class T, class List>
rt::Awaitable<HarnessResult<T>> listing(HarnessRegistry& registry, HarnessKind kind, ListingPlace place, List list,
                                        std::string_view failed) {
  // The lease comes before the adapter lookup, so a first construction is also covered by it and
  // does not run during an update.
  auto ready = registry.get_when_ready(kind);
  auto guard = co_await std::move(ready);
  auto found = registry.get(kind);
  auto adapter = co_await std::move(found);
  if (!adapter) co_return harness_fail(std::move(adapter.error()));
  // The task owns all it needs: the lease, the adapter and a copy of `place`. The lease is
  // released when the task's work is destroyed, not when the caller goes away.
  auto work = [guard = std::make_shared<rt::ReadGuard>(std::move(guard)), adapter = std::move(*adapter),
               place = std::move(place), list]() -> rt::Awaitable<HarnessResult<T>> {
    auto listed = list(*adapter, place);
    co_return co_await std::move(listed);
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = rt::spawn(ex, std::move(work));
  auto joined = co_await task.join();
  // A failed join means that the task did not finish, which is reported with the `failed` prefix.
  // An error from the adapter itself comes back inside `*joined`, unchanged.
  if (!joined) co_return harness_fail(HarnessError::protocol(std::string(failed) + joined.error().chain_text()));
  co_return std::move(*joined);
}

}  // namespace

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> HarnessRegistry::list_commands(HarnessKind kind,
                                                                                            ListingPlace place) {
  auto list = [](Harness& adapter, const ListingPlace& at) { return adapter.list_commands(at); };
  co_return co_await listing<std::vector<doc::SlashCommand>>(*this, kind, std::move(place), list,
                                                             "command discovery task failed: ");
}

rt::Awaitable<HarnessResult<std::vector<Skill>>> HarnessRegistry::list_skills(HarnessKind kind, ListingPlace place) {
  auto list = [](Harness& adapter, const ListingPlace& at) { return adapter.list_skills(at); };
  co_return co_await listing<std::vector<Skill>>(*this, kind, std::move(place), list,
                                                 "skill discovery task failed: ");
}

// A value of " cloud " gives "cloud"; an unset, empty or blank one gives "linux". The result is
// copied into a string because `trimmed` only points into the local value.
std::string device_platform(const env::Environment& env) {
  const auto value = env.text("TESSARIN_DEVICE_PLATFORM");
  if (!value) return "linux";
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return "linux";
  return std::string(trimmed);
}

// The thread works on its own copy of the environment. The result is dropped here, as the run
// serves to have the capture done before an agent start asks for it.
void HarnessRegistry::warm_login_env(env::Environment env) {
  (void)threads_.start("tessarin-shell-", [env = std::move(env)](std::stop_token) { (void)shell_env::login_env(env); });
}

std::shared_ptr<HarnessRegistry> build_harness_registry(std::vector<std::pair<HarnessKind, HarnessFactory>> factories,
                                                        env::Environment env, const rt::Clock& clock,
                                                        InstallCheck can_install,
                                                        executable::ExecutableCachePtr executables) {
  auto platform = device_platform(env);
  // The default check keeps its own copy of the environment and a share of the program cache,
  // since it is called from `infos` long after this function has returned.
  if (!can_install)
    can_install = [env, executables = executable::shared_or_own(std::move(executables), clock, env)](HarnessKind kind) {
      return install::install_method(kind, env, *executables).has_value();
    };
  auto registry = std::make_shared<HarnessRegistry>(std::move(can_install));
  registry->warm_login_env(env);
  registry->insert_ready(HarnessKind::Mock, std::make_shared<MockHarness>(mock::base_script(), env, clock));
  for (auto& [kind, factory] : factories) registry->register_factory(kind, std::move(factory));
  // Runs last, because `retain` can only cut what is already registered. The mock keeps its entry
  // but is left out of the listed kinds, so it can be looked up without being offered.
  if (platform == "cloud") {
    registry->retain({HarnessKind::Mock, HarnessKind::ClaudeCode, HarnessKind::Codex},
                     {HarnessKind::ClaudeCode, HarnessKind::Codex});
  }
  return registry;
}

}  // namespace tessarin::harness
