// Preparation attempts by key on the simulated clock: joins, a different
// request under one key, tombstones, the 256-entry limit and pruning.
#include "engine/voice/attempt_registry.hpp"

#include <gtest/gtest.h>

#include "support/sim_runtime.hpp"

namespace tessarin::engine::voice {
namespace {

using namespace std::chrono_literals;

api::AttemptKey key(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return api::parse_attempt_key(text).value();
}

class Attempts : public test::SimulatedRuntime {
protected:
  AttemptRegistry registry{clock};
  AttemptRequest request{.config = {.harness = doc::HarnessKind::Codex}, .voice = std::nullopt};
};

TEST_F(Attempts, OneKeyOnePreparation) {
  auto first = registry.begin(key(1), request);
  ASSERT_TRUE(first && first->cancel);
  auto again = registry.begin(key(1), request);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cancel);  // joins: nothing new starts
  auto other_model = request;
  other_model.config.model = "gpt-x";
  EXPECT_EQ(registry.begin(key(1), other_model).error(), VoiceUnavailable::Protocol);
  auto other_voice = request;
  other_voice.voice = "cove";
  EXPECT_EQ(registry.begin(key(1), other_voice).error(), VoiceUnavailable::Protocol);

  registry.publish(key(1), AttemptFailed{VoiceUnavailable::Unsupported});
  EXPECT_EQ(again->state.get(), AttemptState{AttemptFailed{VoiceUnavailable::Unsupported}});
  // A late caller still gets the failure, without a new preparation.
  auto late = registry.begin(key(1), request);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->cancel);
  EXPECT_EQ(late->state.get(), AttemptState{AttemptFailed{VoiceUnavailable::Unsupported}});
}

TEST_F(Attempts, CancellationBeforeAndAfterTheOutcome) {
  // A key never seen: a tombstone refuses the preparation that comes later.
  EXPECT_EQ(registry.cancel(key(2)).value(), std::optional<api::VoiceLease>{});
  EXPECT_EQ(registry.begin(key(2), request).error(), VoiceUnavailable::InvalidLease);

  // Cancelled while pending: the task's grant is dropped for InvalidLease.
  auto pending = registry.begin(key(3), request);
  ASSERT_TRUE(pending);
  EXPECT_EQ(registry.cancel(key(3)).value(), std::optional<api::VoiceLease>{});
  EXPECT_TRUE(pending->cancel->is_cancelled());
  api::VoiceGrant grant{.lease = {"dev-a", {"s", 1, "t"}}};
  registry.publish(key(3), AttemptReady{grant});
  EXPECT_EQ(pending->state.get(), AttemptState{AttemptFailed{VoiceUnavailable::InvalidLease}});

  // Cancelled after the grant: the caller learns the lease to stop.
  auto ready = registry.begin(key(4), request);
  registry.publish(key(4), AttemptReady{grant});
  EXPECT_EQ(registry.cancel(key(4)).value(), std::optional<api::VoiceLease>(grant.lease.voice));
  EXPECT_EQ(ready->state.get(), AttemptState{AttemptFailed{VoiceUnavailable::InvalidLease}});
}

TEST_F(Attempts, At256EntriesOnlyOldFailedOrCancelledOnesMakeRoom) {
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(registry.begin(key(100 + i), request));
  EXPECT_EQ(registry.begin(key(999), request).error(), VoiceUnavailable::Overflow);
  EXPECT_EQ(registry.cancel(key(998)).error(), VoiceUnavailable::Overflow);
  registry.publish(key(100), AttemptFailed{VoiceUnavailable::Busy});
  (void)registry.cancel(key(101));
  registry.publish(key(102), AttemptReady{});
  clock.advance(299s);
  EXPECT_EQ(registry.begin(key(999), request).error(), VoiceUnavailable::Overflow);
  clock.advance(1s);
  EXPECT_TRUE(registry.begin(key(999), request));  // the failed and the cancelled ones went
  EXPECT_EQ(registry.size(), 255u);
  EXPECT_TRUE(registry.begin(key(102), request));  // ready entries stay however old
  EXPECT_TRUE(registry.begin(key(103), request));  // and pending ones too
}

}  // namespace
}  // namespace tessarin::engine::voice
