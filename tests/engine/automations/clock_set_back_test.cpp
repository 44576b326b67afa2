// A schedule over the engine program while its wall clock is set back (by
// libfaketime; the monotonic clock runs on): an automation on */5 that fired
// goes on from the present after the clock goes back 55 minutes, and after a
// restart with the clock a day back; its next run is counted from now,
// nothing is recorded as missed and the occurrence that fired before the
// step fires only once. And a run whose time limit is a minute is
// interrupted at that minute although the clock went back an hour 15 s into
// it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/schedules.hpp"
#include "support/eventually.hpp"
#include "support/fake_wall_clock.hpp"
#include "support/transcript.hpp"

namespace tessarin::engine::automations {
namespace {

using namespace std::chrono_literals;
using apps::testing::RunningEngine;

struct ListedRun {
  Timestamp scheduled_for;
  std::string status;
  std::string skip_reason;  // its JSON, or ""
};

std::vector<ListedRun> runs_in(const std::string& reply) {
  std::vector<ListedRun> out;
  auto value = json::parse(reply);
  if (!value || !value->find("runs")) return out;
  for (const json::Value& run : value->find("runs")->as_array()) {
    const json::Value* trigger = run.find("trigger");
    const json::Value* at = trigger ? trigger->find("scheduledFor") : nullptr;
    if (!at) continue;
    const json::Value* reason = run.find("skipReason");
    out.push_back({parse_rfc3339(at->as_string()).value(), std::string(run.find("status")->as_string()),
                   reason ? json::write(*reason) : ""});
  }
  return out;
}

// The first five-minute mark after `t`.
Timestamp mark_after(Timestamp t) {
  constexpr std::chrono::minutes five{5};
  return Timestamp{(std::chrono::floor<std::chrono::minutes>(t).time_since_epoch() / five + 1) * five};
}

struct ClockSetBack : ::testing::Test {
  RunningEngine e;
  // Two days ahead to begin with, so that setting it back leaves it ahead.
  test::FakeWallClock clock{e.home.dir.path() / "faketime.rc", 48h};

  void SetUp() override {
    NEED_INSTALLED(test::FakeWallClock::missing());
    clock.add_to(e.env);
  }
  // The engine's wall clock set to `t`, within a second.
  void set_clock(Timestamp t) {
    clock.set_offset(std::chrono::round<std::chrono::seconds>(t - std::chrono::system_clock::now()));
  }
  // Space s1 over a plain folder.
  void add_project() {
    const std::filesystem::path project = e.home.dir.path() / "project";
    std::filesystem::create_directories(project);
    ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":")" +
                                   project.string() + R"("})"),
              R"({"ok":true})");
  }
  Timestamp engine_now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()); }
  std::vector<ListedRun> runs() { return runs_in(e.call("ListAutomationRuns", "null")); }
  bool fired(Timestamp occurrence) {
    return std::ranges::any_of(runs(), [&](const ListedRun& r) { return r.scheduled_for == occurrence && r.skip_reason.empty(); });
  }
  // The automation's nextRunAt as the list shows it.
  std::optional<Timestamp> next_run_at() {
    auto value = json::parse(e.call("ListAutomations", "{}"));
    if (!value || !value->find("automations")) return std::nullopt;
    for (const json::Value& entry : value->find("automations")->as_array()) {
      const json::Value* next = entry.find("nextRunAt");
      if (next) return parse_rfc3339(next->as_string()).value();
    }
    return std::nullopt;
  }
};

TEST_F(ClockSetBack, AScheduleGoesOnFromThePresentAfterTheWallClockGoesBack) {
  e.start();
  ASSERT_NO_FATAL_FAILURE(add_project());
  const Timestamp first = mark_after(engine_now() + 10s);
  set_clock(first - 3s);
  const std::string saved = e.call(
      "SaveAutomation",
      R"({"automation":{"name":"Every five","projectId":"s1","triggers":[{"kind":"schedule","preset":"cron","cron":"*/5 * * * *"}],)"
      R"("action":{"harness":"mock","prompt":"Check the clock","sandbox":"read-only"}}})");
  auto saved_value = json::parse(saved);
  ASSERT_TRUE(saved_value && saved_value->find("id")) << saved;
  const auto j = std::chrono::seconds{jitter(saved_value->find("id")->as_string())};
  // The clock set a second past the occurrence's due time and a round asked
  // for at once, rather than at the end of the scheduler's sleep: it fires
  // on time.
  auto fire = [&](Timestamp occurrence) {
    set_clock(occurrence + j + 1s);
    (void)e.call("ConfigureAutomations", "{}");
    return test::eventually([&] { return fired(occurrence); }, 60s, 250ms);
  };
  ASSERT_TRUE(fire(first)) << e.call("ListAutomationRuns", "null");

  // Back 55 minutes: that mark fires, and the next run is counted from now.
  const Timestamp back = first - 55min;
  ASSERT_TRUE(fire(back)) << e.call("ListAutomationRuns", "null");
  auto next = next_run_at();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, engine_now() + 5min + j) << format_rfc3339(*next);
  EXPECT_NE(e.engine->out().find("last check lies ahead of the clock"), std::string::npos);

  // Started again with the clock a day back.
  e.stop();
  set_clock(engine_now() - 24h);
  e.start();
  next = next_run_at();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, engine_now() + 5min + j) << format_rfc3339(*next);
  ASSERT_TRUE(fire(mark_after(engine_now()))) << e.call("ListAutomationRuns", "null");

  const std::vector<ListedRun> all = runs();
  EXPECT_EQ(std::ranges::count_if(all, [&](const ListedRun& r) { return r.scheduled_for == first; }), 1);
  for (const ListedRun& r : all) EXPECT_EQ(r.skip_reason.find("missed"), std::string::npos) << r.skip_reason;
}

TEST_F(ClockSetBack, ARunIsInterruptedAtItsLimitAfterTheWallClockGoesBack) {
  // A turn of several minutes, an event a second.
  e.env["TESSARIN_MOCK_DELAY_MS"] = "1000";
  e.env["TESSARIN_MOCK_REPEAT"] = "60";
  e.start();
  ASSERT_NO_FATAL_FAILURE(add_project());
  const std::string saved = e.call(
      "SaveAutomation",
      R"({"automation":{"name":"A minute","projectId":"s1","triggers":[{"kind":"manual"}],"policy":{"timeoutMinutes":1},)"
      R"("action":{"harness":"mock","checkout":"local","prompt":"Take your time","sandbox":"read-only"}}})");
  auto saved_value = json::parse(saved);
  ASSERT_TRUE(saved_value && saved_value->find("id")) << saved;
  const auto began = std::chrono::steady_clock::now();
  auto ran = json::parse(e.call("RunAutomation", R"({"id":")" + std::string(saved_value->find("id")->as_string()) + R"("})"));
  ASSERT_TRUE(ran && ran->find("runs") && !ran->find("runs")->as_array().empty());
  const std::string chat = json::string_member_or_empty(ran->find("runs")->as_array().at(0), "chatId");
  ASSERT_FALSE(chat.empty()) << json::write(*ran);

  test::Transcript transcript;
  const auto watch = apps::testing::watch_messages(e, transcript, chat);
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, [](const test::Transcript& t) {
    const auto replies = t.with_role("assistant");
    return !replies.empty() && test::Transcript::status(*replies[0]) == "streaming";
  })) << transcript.dump();
  std::this_thread::sleep_until(began + 15s);
  clock.set_offset(clock.offset() - std::chrono::hours{1});

  // The reply stops at the first round past the minute: a round comes at
  // least once a minute.
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, apps::testing::replies_settled(1)))
      << transcript.dump();
  const auto stopped = std::chrono::steady_clock::now() - began;
  EXPECT_GE(stopped, 60s);
  EXPECT_LE(stopped, 135s) << std::chrono::duration_cast<std::chrono::seconds>(stopped).count() << " s";
}

}  // namespace
}  // namespace tessarin::engine::automations
