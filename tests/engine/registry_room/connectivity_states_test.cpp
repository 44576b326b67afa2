// The connectivity view `WatchConnectivity` streams, over the engine
// program, against a sync service that goes away and comes back: disabled
// without one; reconnecting while a join or a redial is under way;
// offline, with the next attempt's time and the failure's text, while a
// failed one waits; connected while the registry room's socket is live.
// Every item carries "retryAtMs" (0 unless an attempt waits) and a
// "lastFailure" only when there is one.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/fake_sync/fake_sync.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;
using apps::testing::member;

constexpr std::string_view org = "org-1";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An engine's connectivity stream, every item checked against the form.
struct ConnectivityWatch {
  apps::testing::RunningEngine& engine;
  std::uint64_t id = 0;
  std::string last;

  explicit ConnectivityWatch(apps::testing::RunningEngine& e) : engine(e), id(e.next_id++) {
    engine.client->send(id, "WatchConnectivity", "null");
  }
  // The next item in `state`, within a minute; every item on the way holds
  // to the form.
  json::Value until(std::string_view state) {
    const std::string want = "\"" + std::string(state) + "\"";
    auto item = engine.client->item_where(
        id,
        [&](const json::Value& v) {
          last = json::write(v);
          check(v);
          return member(v, "state") == want;
        },
        60s);
    EXPECT_FALSE(item.is_null()) << "never " << state << "; last " << last << engine.engine->err();
    return item;
  }
  static void check(const json::Value& v) {
    const auto text = json::write(v);
    const auto state = member(v, "state");
    const auto retry = v.find("retryAtMs");
    // A whole number, never negative.
    ASSERT_TRUE(retry && retry->kind() == json::Kind::UInt) << text;
    const auto retry_at = static_cast<std::int64_t>(retry->as_uint());
    EXPECT_TRUE(text.starts_with(R"({"state":)")) << text;
    EXPECT_EQ(retry_at > 0, state == R"("offline")") << text;
    if (state == R"("offline")") {
      // The next attempt, on the wall clock.
      EXPECT_LT(std::abs(retry_at - wall_ms()), 60'000) << text;
      EXPECT_NE(member(v, "lastFailure"), "absent") << text;
    }
    if (state == R"("connected")" || state == R"("disabled")") EXPECT_EQ(member(v, "lastFailure"), "absent") << text;
    const auto* failure = v.find("lastFailure");
    if (failure) EXPECT_TRUE(failure->is_string()) << text;
  }
};

TEST(ConnectivityStates, WithoutASyncServiceTheViewIsDisabled) {
  apps::testing::RunningEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start());
  ConnectivityWatch watch(e);
  EXPECT_EQ(json::write(watch.until("disabled")), R"({"state":"disabled","retryAtMs":0,"chats":[]})");
  e.stop();
}

TEST(ConnectivityStates, ASyncServiceThatGoesAwayAndComesBack) {
  test::FakeSync fake;
  const std::string room = test::FakeSync::registry_room(std::string(org));
  // The first join's dial is held: a join under way.
  fake.refuse_dials(true);
  fake.hold_refusals(true);
  apps::testing::RunningEngine e;
  e.env["TESSARIN_EDGE_URL"] = fake.base();
  e.env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
  e.env["TESSARIN_ORG_ID"] = std::string(org);
  ASSERT_NO_FATAL_FAILURE(e.start());
  ConnectivityWatch watch(e);
  EXPECT_EQ(member(watch.until("reconnecting"), "retryAtMs"), "0");

  // Refused: the failed join waits for its next attempt.
  fake.hold_refusals(false);
  const auto refused = watch.until("offline");
  EXPECT_NE(member(refused, "lastFailure"), "absent") << json::write(refused);

  // The service answers again: joined.
  fake.refuse_dials(false);
  watch.until("connected");

  // It goes away: the socket drops and every redial is refused, then held.
  fake.refuse_dials(true);
  fake.drop_sockets(room);
  const auto away = watch.until("offline");
  EXPECT_NE(member(away, "lastFailure"), "absent") << json::write(away);
  fake.hold_refusals(true);
  const auto redialing = watch.until("reconnecting");
  EXPECT_EQ(member(redialing, "retryAtMs"), "0");
  EXPECT_NE(member(redialing, "lastFailure"), "absent") << json::write(redialing);

  // And comes back.
  fake.hold_refusals(false);
  fake.refuse_dials(false);
  watch.until("connected");
  EXPECT_EQ(e.engine->err().find("dev-secret-token"), std::string::npos);
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::registry_room
