// The update service's own operations: the start-up list, the watch, the
// dismissal, the policy (stored across a reopen, "off" going dormant),
// cancelling and the reconcile after an agent is turned off.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/agent_updates/update_prefs.hpp"
#include "support.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using api::HarnessUpdatePhase;
using api::HarnessUpdatePolicy;

// Registers every kind, the mock included, without a program path, so that the tests can set
// phases by hand instead of depending on an installed agent.
struct HarnessUpdatesService : test_support::UpdatesFixture {
  HarnessUpdatesService() {
    for (auto kind : {HarnessKind::ClaudeCode, HarnessKind::Codex, HarnessKind::Cursor, HarnessKind::Devin,
                      HarnessKind::Grok, HarnessKind::Hermes, HarnessKind::Pi, HarnessKind::Opencode,
                      HarnessKind::Antigravity, HarnessKind::Mock})
      agent(kind, std::nullopt);
  }
};

TEST_F(HarnessUpdatesService, StartUpListHasEveryAgentButTheMock) {
  std::filesystem::create_directories(dir.path() / "data");
  // The preferences have to be on disk before the service opens, and their folder before that,
  // because the start-up phases below depend on the stored policy.
  write_update_prefs(dir.path() / "data", {.policies = {{HarnessKind::Grok, HarnessUpdatePolicy::Off}}});
  // Opened here directly to choose the enabled kinds. An enabled kind starts as Checking and the
  // others as Dormant; Grok is enabled too, but its stored policy of off wins.
  updates = HarnessUpdates::open({.data_dir = dir.path() / "data",
                                  .registry = registry,
                                  .enabled = {HarnessKind::ClaudeCode, HarnessKind::Grok, HarnessKind::Codex},
                                  .env = env::Environment::from({}),
                                  .clock = clock});
  const struct {
    HarnessKind kind;
    HarnessUpdatePhase phase;
    bool can_apply;
    std::string_view manual;
  } expected[] = {
      {HarnessKind::ClaudeCode, HarnessUpdatePhase::Checking, true, "claude update"},
      {HarnessKind::Codex, HarnessUpdatePhase::Checking, false, "Update Codex with its original installer or package manager"},
      {HarnessKind::Cursor, HarnessUpdatePhase::Dormant, true, "cursor-agent update"},
      {HarnessKind::Devin, HarnessUpdatePhase::Dormant, false, "devin --version"},
      {HarnessKind::Grok, HarnessUpdatePhase::Dormant, true, "grok update"},  // its policy is off
      {HarnessKind::Hermes, HarnessUpdatePhase::Dormant, true, "hermes update"},
      {HarnessKind::Pi, HarnessUpdatePhase::Dormant, true, "pi update --self"},
      {HarnessKind::Opencode, HarnessUpdatePhase::Dormant, true, "opencode upgrade"},
      {HarnessKind::Antigravity, HarnessUpdatePhase::Dormant, false, "Update the configured Antigravity ACP server"},
  };
  const auto list = updates->subscribe().get();
  // A hard stop, since the loop indexes expected by the position in the list. Ten kinds are
  // registered and nine are listed.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(proto::harness_id(expected[i].kind));
    EXPECT_EQ(list[i].harness, expected[i].kind);
    EXPECT_EQ(list[i].phase, expected[i].phase);
    EXPECT_EQ(list[i].can_apply, expected[i].can_apply);
    EXPECT_EQ(list[i].manual_command, std::string(expected[i].manual));
    EXPECT_EQ(list[i].channel, "stable");
    EXPECT_EQ(list[i].source, api::HarnessUpdateSource::Unknown);
  }
  // Entry 4 is Grok. The exact text also fixes the key order and shows that fields without a
  // value, such as the versions and the error, are left out rather than written as null.
  EXPECT_EQ(json::write(json::to_value(list[4])),
            R"({"harness":"grok","channel":"stable","source":"unknown","policy":"off","phase":"dormant",)"
            R"("canApply":true,"manualCommand":"grok update"})");
  // A kind the service has no state for answers the later defaults.
  auto mock = updates->state_of(HarnessKind::Mock);
  EXPECT_EQ(mock.phase, HarnessUpdatePhase::Dormant);
  EXPECT_FALSE(mock.manual_command);
}

TEST_F(HarnessUpdatesService, DismissalsAndPoliciesAreKeptAcrossAReopen) {
  open();
  auto watch = updates->subscribe();
  // Nothing offered: nothing to dismiss, nothing saved.
  auto unchanged = updates->dismiss_update(HarnessKind::Pi, std::nullopt);
  // Pi is still in the phase it got when the service opened; a dismissal without an offer hands
  // back the state as it is.
  EXPECT_EQ(unchanged.phase, HarnessUpdatePhase::Checking);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / update_prefs_file));
  // The watch was taken before the dismissal, so this also shows that a call which changes nothing
  // does not wake subscribers.
  EXPECT_FALSE(watch.has_changed());

  // Puts an offer in place by hand, so no feed or installed program is needed.
  updates->write_state(HarnessKind::Pi, [](api::HarnessUpdate& s) {
    s.phase = HarnessUpdatePhase::Available;
    s.latest_version = "0.9.0";
  });
  // No version is named, yet the offer of 0.9.0 is withdrawn: the phase goes from Available to
  // Current.
  EXPECT_EQ(updates->dismiss_update(HarnessKind::Pi, std::nullopt).phase, HarnessUpdatePhase::Current);
  // A dismissal of a kind that is current stores the version, the phase stays.
  EXPECT_EQ(updates->dismiss_update(HarnessKind::Pi, "1.0.0").phase, HarnessUpdatePhase::Current);
  // One dismissed version is kept per kind, and the latest call decides it.
  EXPECT_EQ(updates->dismissed_version(HarnessKind::Pi), "1.0.0");

  auto off = updates->set_update_policy(HarnessKind::Codex, HarnessUpdatePolicy::Off);
  EXPECT_EQ(off.phase, HarnessUpdatePhase::Dormant);
  EXPECT_EQ(off.policy, HarnessUpdatePolicy::Off);
  EXPECT_FALSE(off.error);
  EXPECT_TRUE(watch.has_changed());
  // The watch delivers the whole list in the same order as at start-up, where index 1 is Codex.
  EXPECT_EQ(watch.get()[1].policy, HarnessUpdatePolicy::Off);

  (void)rt::block_on(runtime, updates->shutdown());
  // The first service is shut down before a second one opens on the same folder, so what is
  // checked from here on was read back from disk and not left in memory.
  open();
  EXPECT_EQ(updates->policy_of(HarnessKind::Codex), HarnessUpdatePolicy::Off);
  EXPECT_EQ(state(HarnessKind::Codex).phase, HarnessUpdatePhase::Dormant);
  // Pi has a stored dismissal but was never given a policy, so it answers the default, Notify.
  EXPECT_EQ(updates->policy_of(HarnessKind::Pi), HarnessUpdatePolicy::Notify);
  EXPECT_EQ(updates->dismissed_version(HarnessKind::Pi), "1.0.0");
}

TEST_F(HarnessUpdatesService, CancelOnlyBeforeTheInstallBegins) {
  open();
  // A cancel needs both a registered apply and a phase before Installing. The last row has a phase
  // that could be cancelled but no apply registered, so the call returns false.
  const struct {
    HarnessUpdatePhase phase;
    bool running, cancelled;
  } cases[] = {
      {HarnessUpdatePhase::WaitingForIdle, true, true}, {HarnessUpdatePhase::Preparing, true, true},
      {HarnessUpdatePhase::Downloading, true, true},    {HarnessUpdatePhase::Installing, true, false},
      {HarnessUpdatePhase::Verifying, true, false},     {HarnessUpdatePhase::Downloading, false, false},
  };
  for (const auto& c : cases) {
    // Each row needs its own token because a cancelled one stays cancelled. As a child of the
    // service's token, it can be cancelled without stopping the service.
    rt::CancellationToken token = updates->token().child();
    if (c.running) ASSERT_TRUE(updates->register_running(HarnessKind::Grok, {.cancel = token}));
    updates->write_state(HarnessKind::Grok, [&](api::HarnessUpdate& s) { s.phase = c.phase; });
    EXPECT_EQ(updates->cancel_update(HarnessKind::Grok), c.cancelled);
    // The return value and the token must agree: true means the apply was really told to stop,
    // false means its token was left alone.
    EXPECT_EQ(token.is_cancelled(), c.cancelled);
    // Frees the kind for the next row's registration. It also runs in the row that registered
    // nothing.
    updates->unregister_running(HarnessKind::Grok);
  }
}

TEST_F(HarnessUpdatesService, PolicyChangesCancelOnlyWhatTheyMust) {
  open();
  // Off cancels a waiting apply whoever started it, while Notify cancels only an automatic one, so
  // an apply the user asked for goes on waiting. Once the phase is Installing or Updated, no
  // policy change cancels it.
  const struct {
    bool automatic;
    HarnessUpdatePhase phase;
    HarnessUpdatePolicy policy;
    bool cancelled;
  } cases[] = {
      {false, HarnessUpdatePhase::WaitingForIdle, HarnessUpdatePolicy::Off, true},
      {false, HarnessUpdatePhase::WaitingForIdle, HarnessUpdatePolicy::Notify, false},
      {true, HarnessUpdatePhase::WaitingForIdle, HarnessUpdatePolicy::Notify, true},
      {true, HarnessUpdatePhase::Installing, HarnessUpdatePolicy::Off, false},
      {true, HarnessUpdatePhase::Updated, HarnessUpdatePolicy::Notify, false},
  };
  for (const auto& c : cases) {
    // A real apply registers under the kind's lock; so does this one, or the
    // check that an earlier policy change started could overwrite its phase.
    auto held = rt::block_on(runtime, updates->kind_lock(HarnessKind::Hermes)->lock());
    // held lives until the end of the loop body, so the lock is kept until after the apply is
    // unregistered.
    ASSERT_TRUE(held);
    rt::CancellationToken token = updates->token().child();
    ASSERT_TRUE(updates->register_running(HarnessKind::Hermes, {.cancel = token, .automatic = c.automatic}));
    updates->write_state(HarnessKind::Hermes, [&](api::HarnessUpdate& s) { s.phase = c.phase; });
    // This returns while the test still holds the kind's lock, so a policy change must not wait
    // for that lock on the calling thread.
    auto after = updates->set_update_policy(HarnessKind::Hermes, c.policy);
    EXPECT_EQ(token.is_cancelled(), c.cancelled);
    EXPECT_EQ(after.phase, c.phase) << "a running apply keeps its phase";
    updates->unregister_running(HarnessKind::Hermes);
  }
}

TEST_F(HarnessUpdatesService, TurningAnAgentOffMakesItDormant) {
  open();
  // Starts from a failed state with both an error and progress set, so that the checks at the end
  // prove they are cleared and were not simply empty.
  updates->write_state(HarnessKind::Opencode, [](api::HarnessUpdate& s) {
    s.phase = HarnessUpdatePhase::Failed;
    s.error = api::HarnessUpdateError{.message = "x", .retryable = true};
    s.progress = api::HarnessUpdateProgress{.message = "half"};
  });
  // The registry has to change first, because the reconcile brings the service's states in line
  // with what the registry says when it runs.
  registry->set_disabled({HarnessKind::Opencode});
  auto reconciled = rt::block_on(runtime, updates->reconcile_enabled_harnesses());
  ASSERT_TRUE(reconciled);
  auto off = state(HarnessKind::Opencode);
  EXPECT_EQ(off.phase, HarnessUpdatePhase::Dormant);
  EXPECT_FALSE(off.error);
  EXPECT_FALSE(off.progress);
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
