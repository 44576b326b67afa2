// The registry of adapters: lookups, lazy construction, the harness list
// and the cloud device's reduced table.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "base/json/codec.hpp"
#include "harness/registry/harness_registry.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::harness {
namespace {

using testing::ScopedEnv;

// An adapter with fixed answers; `steering` differs from the template on
// purpose so the list shows which one it read.
class FakeAdapter final : public Harness {
public:
  FakeAdapter(HarnessKind kind, bool available) : kind_(kind), available_(available) {}
  HarnessKind kind() const override { return kind_; }
  std::string display_name() const override { return "Fake " + std::string(proto::harness_id(kind_)); }
  // Codex's template says step-boundary as well, so telling adapter from template takes a kind
  // such as Opencode, whose template says TurnBoundary.
  SteeringMode steering_mode() const override { return SteeringMode::StepBoundary; }
  bool is_available() const override { return available_; }
  std::optional<std::filesystem::path> resolve_executable() const override { return std::nullopt; }
  bool same_session_config(const SessionStart&, const SessionStart&) const override { return true; }
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override { co_return std::vector<Model>{}; }
  HarnessResult<std::optional<ModelContext>> model_context() const override { return std::nullopt; }
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool) override { co_return ModelCatalog{}; }
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart, EventSink) override { co_return stream_of({}); }

private:
  HarnessKind kind_;
  bool available_;
};

// Held through a shared_ptr by the test and by the factory closures, so the counts stay valid
// however long the registry keeps a factory.
struct Counters {
  std::atomic<int> built{0};
  std::atomic<int> failures_left{0};
};

// One factory for each built-in kind, in the order of the built-in infos. `installed` sets both
// what the factory's probe answers before construction and what the built adapter reports
// afterwards, so the two agree.
std::vector<std::pair<HarnessKind, HarnessFactory>> factories(std::shared_ptr<Counters> counters,
                                                              std::set<HarnessKind> installed = {}) {
  std::vector<std::pair<HarnessKind, HarnessFactory>> out;
  for (auto info : builtin_harness_infos()) {
    auto kind = info.id;
    bool available = installed.contains(kind);
    out.push_back({kind, HarnessFactory{info, [available] { return available; },
                                        [counters, kind, available]() -> HarnessResult<HarnessPtr> {
                                          // fetch_sub returns the value before the subtraction.
                                          // With failures_left at 1 the first call sees 1 and
                                          // fails, the second sees 0 and builds; later calls see
                                          // negative numbers and build as well.
                                          if (counters->failures_left.fetch_sub(1) > 0)
                                            return harness_fail(HarnessError::message("constructor failed"));
                                          ++counters->built;
                                          return std::make_shared<FakeAdapter>(kind, available);
                                        }}});
  }
  return out;
}

// The value is " cloud " with spaces around it, so the platform name has to be trimmed before it
// is compared.
TEST(HarnessRegistry, CloudDeviceKeepsOnlyMockClaudeAndCodex) {
  // The platform is the given environment's, not the process's.
  ScopedEnv platform("TESSARIN_DEVICE_PLATFORM", std::nullopt);
  auto registry = build_harness_registry(factories(std::make_shared<Counters>()),
                                         env::Environment::from({{"TESSARIN_DEVICE_PLATFORM", " cloud "}}),
                                         rt::system_clock());
  // The mock can be looked up but is not listed, so kinds() and contains() differ on purpose.
  EXPECT_EQ(registry->kinds(), (std::vector<HarnessKind>{HarnessKind::ClaudeCode, HarnessKind::Codex}));
  EXPECT_TRUE(registry->contains(HarnessKind::Mock));
  EXPECT_FALSE(registry->contains(HarnessKind::Cursor));
  auto cursor = testing::run(registry->get(HarnessKind::Cursor));
  ASSERT_FALSE(cursor);
  // The fake factory for Cursor would have succeeded, so this error shows that the kind was
  // removed from the table and did not merely fail to build.
  EXPECT_EQ(cursor.error().text(), "harness binary not found: Cursor");
}

TEST(HarnessRegistry, NineKindsListedInOrderAndMockOnlyInEntries) {
  ScopedEnv platform("TESSARIN_DEVICE_PLATFORM", std::nullopt);
  auto registry =
      build_harness_registry(factories(std::make_shared<Counters>()), testing::process_env(), rt::system_clock());
  std::vector<HarnessKind> expected;
  for (auto& info : builtin_harness_infos()) expected.push_back(info.id);
  EXPECT_EQ(registry->kinds(), expected);
  // The expected list comes from the same infos as the factories, so the order check alone would
  // pass with a kind missing; the count catches that.
  EXPECT_EQ(expected.size(), 9u);
  auto mock = testing::run(registry->get(HarnessKind::Mock));
  ASSERT_TRUE(mock);
  // A fake would call itself "Fake ...", so this adapter comes from the registry and not from the
  // factories passed in.
  EXPECT_EQ((*mock)->display_name(), "Mock");
  // Enabled also requires an installed program, and here none is; the mock does not appear either.
  EXPECT_TRUE(testing::run(registry->enabled_kinds()).empty());
}

TEST(HarnessRegistry, ListWithoutProgramsAndWithDisabledKinds) {
  ScopedEnv platform("TESSARIN_DEVICE_PLATFORM", std::nullopt);
  auto registry =
      build_harness_registry(factories(std::make_shared<Counters>()), testing::process_env(), rt::system_clock());
  auto infos = testing::run(registry->infos());
  ASSERT_EQ(infos.size(), 9u);
  for (const auto& info : infos) {
    EXPECT_FALSE(info.installed);
    // Nothing was disabled, yet the entry reads false and not unset: a kind without its program is
    // reported as not enabled.
    EXPECT_EQ(info.enabled, std::optional<bool>(false));
  }

  // Two programs are installed, and the last argument says that Pi alone can be installed.
  // Disabling Codex then separates the flags: it stays in the list as installed but not enabled.
  auto with_codex = build_harness_registry(factories(std::make_shared<Counters>(), {HarnessKind::Codex, HarnessKind::Pi}),
                                           testing::process_env(), rt::system_clock(),
                                           [](HarnessKind k) { return k == HarnessKind::Pi; });
  with_codex->set_disabled({HarnessKind::Codex});
  EXPECT_EQ(testing::run(with_codex->enabled_kinds()), std::vector<HarnessKind>{HarnessKind::Pi});
  infos = testing::run(with_codex->infos());
  ASSERT_EQ(infos.size(), 9u);
  // Compares the whole text, so it fixes the key names and their order too. Index 1 is Codex, as
  // the list keeps the order of the built-in infos whatever is enabled.
  EXPECT_EQ(json::write(infos[1]),
            R"({"id":"codex","name":"Codex","supportsSteering":true,"steeringMode":"step-boundary",)"
            R"("reasoningLevels":["minimal","low","medium","high","xhigh","max","ultra"],"installed":true,)"
            R"("canInstall":false,"enabled":false})");
  EXPECT_TRUE(infos[6].can_install);
  EXPECT_EQ(infos[6].enabled, std::optional<bool>(true));
}

// Three kinds are installed and two of them disabled, which leaves Codex. The preferences are set
// as one value and read back unchanged.
TEST(HarnessRegistry, HandedOverPreferencesDecideTheEnabledKinds) {
  ScopedEnv platform("TESSARIN_DEVICE_PLATFORM", std::nullopt);
  auto registry = build_harness_registry(
      factories(std::make_shared<Counters>(), {HarnessKind::ClaudeCode, HarnessKind::Codex, HarnessKind::Pi}),
      testing::process_env(), rt::system_clock());
  EXPECT_EQ(registry->prefs(), HarnessPrefs{});
  HarnessPrefs prefs{.disabled = {HarnessKind::Pi, HarnessKind::ClaudeCode},
                     .titles = {HarnessKind::Codex, "m"},
                     .enabled = std::nullopt};
  registry->set_prefs(prefs);
  EXPECT_EQ(registry->prefs(), prefs);
  EXPECT_EQ(registry->disabled(), prefs.disabled);
  EXPECT_EQ(testing::run(registry->enabled_kinds()), std::vector<HarnessKind>{HarnessKind::Codex});
  auto infos = testing::run(registry->infos());
  ASSERT_EQ(infos.size(), 9u);
  EXPECT_EQ(infos[0].enabled, std::optional<bool>(false));
  EXPECT_EQ(infos[1].enabled, std::optional<bool>(true));

  // Switching a kind back on keeps the title choice.
  registry->set_disabled({HarnessKind::Pi});
  // set_disabled() replaces the set and does not add to it: the new set holds only Pi, so
  // ClaudeCode is enabled again without being named.
  EXPECT_EQ(testing::run(registry->enabled_kinds()),
            (std::vector<HarnessKind>{HarnessKind::ClaudeCode, HarnessKind::Codex}));
  EXPECT_EQ(registry->prefs().titles, prefs.titles);
}

// Both lookups are spawned before either is joined, so the second can arrive while the first is
// still in progress. One construction and equal pointers show that they share an adapter.
TEST(HarnessRegistry, ConcurrentFirstLookupsConstructOnce) {
  ScopedEnv platform("TESSARIN_DEVICE_PLATFORM", std::nullopt);
  auto counters = std::make_shared<Counters>();
  auto registry = build_harness_registry(factories(counters), testing::process_env(), rt::system_clock());
  auto pair = testing::run([&]() -> rt::Awaitable<std::pair<HarnessPtr, HarnessPtr>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = rt::spawn(ex, registry->get(HarnessKind::Grok));
    auto b = rt::spawn(ex, registry->get(HarnessKind::Grok));
    auto first = co_await a.join();
    auto second = co_await b.join();
    // Two levels can fail: the join of the task, then the lookup inside it. Only after both checks
    // may the adapter be taken out with a double dereference.
    if (!first || !*first || !second || !*second) {
      ADD_FAILURE() << "lookup failed";
      co_return std::pair<HarnessPtr, HarnessPtr>{};
    }
    co_return std::pair<HarnessPtr, HarnessPtr>{**first, **second};
  }());
  EXPECT_EQ(counters->built.load(), 1);
  EXPECT_EQ(pair.first.get(), pair.second.get());
}

// A failed construction must not be remembered and must not use up the factory: the same lookup,
// made again, builds the adapter.
TEST(HarnessRegistry, FailedConstructorKeepsTheFactory) {
  ScopedEnv platform("TESSARIN_DEVICE_PLATFORM", std::nullopt);
  auto counters = std::make_shared<Counters>();
  counters->failures_left = 1;
  auto registry = build_harness_registry(factories(counters), testing::process_env(), rt::system_clock());
  auto first = testing::run(registry->get(HarnessKind::Pi));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "constructor failed");
  auto second = testing::run(registry->get(HarnessKind::Pi));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->kind(), HarnessKind::Pi);
}

// Index 7 is Opencode. Until it is looked up its entry comes from the template, which also shows
// that listing builds no adapter; after the lookup the adapter's own name and steering mode are
// shown.
TEST(HarnessRegistry, BuiltAdapterAnswersForItsListEntry) {
  ScopedEnv platform("TESSARIN_DEVICE_PLATFORM", std::nullopt);
  auto registry =
      build_harness_registry(factories(std::make_shared<Counters>()), testing::process_env(), rt::system_clock());
  auto before = testing::run(registry->infos());
  EXPECT_EQ(before[7].steering_mode, SteeringModeName::TurnBoundary);
  ASSERT_TRUE(testing::run(registry->get(HarnessKind::Opencode)));
  auto after = testing::run(registry->infos());
  EXPECT_EQ(after[7].steering_mode, SteeringModeName::StepBoundary);
  EXPECT_EQ(after[7].name, "Fake opencode");
}

TEST(HarnessRegistry, HeldKindsAreAnnounced) {
  HarnessRegistry registry;
  // Subscribed before the first set_held(), so that change still counts as unseen when
  // has_changed() is asked.
  auto changes = registry.subscribe_changes();
  EXPECT_FALSE(registry.is_held(HarnessKind::Codex));
  registry.set_held(HarnessKind::Codex, true);
  EXPECT_TRUE(registry.is_held(HarnessKind::Codex));
  EXPECT_TRUE(changes.has_changed());
  registry.set_held(HarnessKind::Codex, false);
  EXPECT_FALSE(registry.is_held(HarnessKind::Codex));
}

// Update leases on a runtime the test drives step by step, so "still
// waiting" is a plain check after run_ready().
struct UpdateLeases : test::SimulatedRuntime {
  // None of these tests gives it an adapter factory: locks and holds work by kind alone.
  HarnessRegistry registry;

  // Tests look at the handle straight after this call, so start() has to have run the task up to
  // its first real wait.
  rt::JoinHandle<rt::ReadGuard> lease(HarnessKind kind) { return start(registry.get_when_ready(kind)); }
  // Moves the guard out, so it may be called once for a handle. It throws on failure because there
  // is no guard to return.
  rt::ReadGuard take(rt::JoinHandle<rt::ReadGuard>& handle) {
    auto out = finish(handle);
    if (!out) throw std::runtime_error(out.error().chain_text());
    return std::move(*out);
  }
};

// Updates and users only exclude each other if they meet on the same lock, so repeated requests
// for a kind have to give the same one.
TEST_F(UpdateLeases, OneLockPerKindCreatedOnFirstRequest) {
  auto codex = registry.update_lock(HarnessKind::Codex);
  EXPECT_EQ(codex, registry.update_lock(HarnessKind::Codex));
  EXPECT_NE(codex, registry.update_lock(HarnessKind::Cursor));
}

TEST_F(UpdateLeases, AHeldKindIsLeasedOnlyAfterItsRelease) {
  registry.set_held(HarnessKind::Codex, true);
  auto waiting = lease(HarnessKind::Codex);
  auto other = lease(HarnessKind::ClaudeCode);
  EXPECT_TRUE(other.is_finished()) << "holding one kind leaves the others alone";
  EXPECT_FALSE(waiting.is_finished());
  registry.set_held(HarnessKind::Cursor, true);  // an unrelated change wakes it for nothing
  runtime.run_ready();
  EXPECT_FALSE(waiting.is_finished());
  registry.set_held(HarnessKind::Codex, false);
  runtime.run_ready();
  ASSERT_TRUE(waiting.is_finished());
  auto guard = take(waiting);
  EXPECT_TRUE(guard.owns_lock());
  // Holds only while `guard` is in scope: the write side is refused as long as a reader has the
  // lock.
  EXPECT_FALSE(registry.update_lock(HarnessKind::Codex)->try_write()) << "the lease is the read side";
}

// The update first marks the kind held, then waits for the write side. A user with a lease
// finishes undisturbed, while one that arrives later stops at the mark.
TEST_F(UpdateLeases, AnUpdateWaitsForRunningUsersAndNewUsersWaitForTheUpdate) {
  auto first = lease(HarnessKind::Pi);
  auto running = take(first);
  bool updating = false;
  auto update = rt::spawn(runtime.executor(), [&]() -> rt::Awaitable<void> {
    // Set before the lock is requested, so users who come while the update is still waiting are
    // turned back as well.
    registry.set_held(HarnessKind::Pi, true);
    auto lock = registry.update_lock(HarnessKind::Pi);
    auto exclusive = co_await lock->write();
    updating = true;
    // Cleared while `exclusive` is still owned. A user woken by this still has to wait for the
    // lock, which is let go when the coroutine ends.
    registry.set_held(HarnessKind::Pi, false);
  });
  runtime.run_ready();
  EXPECT_FALSE(updating) << "the update waits for the running user";
  auto later = lease(HarnessKind::Pi);
  EXPECT_FALSE(later.is_finished());
  running.unlock();
  runtime.run_ready();
  EXPECT_TRUE(updating);
  ASSERT_TRUE(later.is_finished()) << "leased once the update let go";
  EXPECT_TRUE(take(later).owns_lock());
  EXPECT_TRUE(rt::block_on(runtime, update.join()));
}

TEST_F(UpdateLeases, ALeaseTakenWhileTheKindBecameHeldIsGivenBack) {
  // The caller looked (not held) and queued for the lock behind an update,
  // which then held the kind and let the lock go: the caller must not run
  // the program mid-update, and must not keep the lock from the update.
  auto lock = registry.update_lock(HarnessKind::Opencode);
  // Plays the update's part: it owns the write side while the kind is not yet marked held, so the
  // caller below passes the held check and queues for the lock.
  auto exclusive = lock->try_write();
  ASSERT_TRUE(exclusive);
  auto waiting = lease(HarnessKind::Opencode);
  EXPECT_FALSE(waiting.is_finished());
  // Has to come before the lock is released. The caller then gets the lock with the kind already
  // held, and must check again after acquiring it.
  registry.set_held(HarnessKind::Opencode, true);
  exclusive.reset();
  runtime.run_ready();
  EXPECT_FALSE(waiting.is_finished());
  // The guard from try_write() is a temporary that ends with this statement, so it does not block
  // the lease expected below.
  EXPECT_TRUE(lock->try_write().has_value()) << "the lease went back";
  registry.set_held(HarnessKind::Opencode, false);
  runtime.run_ready();
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_TRUE(take(waiting).owns_lock());
}

// The kind is released only after the abort. A waiter that was still registered would now take the
// read side, and the try_write() at the end would fail.
TEST_F(UpdateLeases, AnAbortedWaitLeavesNothingBehind) {
  registry.set_held(HarnessKind::Grok, true);
  auto waiting = lease(HarnessKind::Grok);
  waiting.abort();
  runtime.run_ready();
  EXPECT_TRUE(waiting.is_finished());
  registry.set_held(HarnessKind::Grok, false);
  EXPECT_TRUE(registry.update_lock(HarnessKind::Grok)->try_write().has_value());
}

}  // namespace
}  // namespace tessarin::harness
