// A schedule over the engine program while its wall clock is set back (by
// libfaketime; the monotonic clock runs on): an automation on */5 that fired
// goes on from the present after the clock goes back 55 minutes, and after a
// restart with the clock a day back; its next run is counted from now,
// nothing is recorded as missed and the occurrence that fired before the
// step fires only once. And a run whose time limit is a minute is
// interrupted at that minute although the clock went back an hour 15 s into
// it. A run the user stops after the clock went back or forward ends
// cancelled at once, and one left to its limit ends timed out on time,
// whatever the clock did and whenever the scheduler's last round was.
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
  // Saves an automation whose run has a limit of `minutes`, with a turn of
  // several minutes (the mock's events a second apart), and runs it; the
  // run's chat.
  std::string run_for(std::string_view name, int minutes) {
    const std::string saved = e.call(
        "SaveAutomation",
        R"({"automation":{"name":")" + std::string(name) + R"(","projectId":"s1","triggers":[{"kind":"manual"}],)"
        R"("policy":{"timeoutMinutes":)" + std::to_string(minutes) + R"(},)"
        R"("action":{"harness":"mock","checkout":"local","prompt":"Take your time","sandbox":"read-only"}}})");
    auto saved_value = json::parse(saved);
    EXPECT_TRUE(saved_value && saved_value->find("id")) << saved;
    if (!saved_value || !saved_value->find("id")) return "";
    auto ran = json::parse(e.call("RunAutomation", R"({"id":")" + std::string(saved_value->find("id")->as_string()) + R"("})"));
    EXPECT_TRUE(ran && ran->find("runs") && !ran->find("runs")->as_array().empty());
    if (!ran || !ran->find("runs") || ran->find("runs")->as_array().empty()) return "";
    return json::string_member_or_empty(ran->find("runs")->as_array().at(0), "chatId");
  }
  // The status of the run in `chat`, as the run list shows it.
  std::string status_of_run(const std::string& chat) {
    auto value = json::parse(e.call("ListAutomationRuns", "null"));
    if (!value || !value->find("runs")) return "";
    for (const json::Value& run : value->find("runs")->as_array())
      if (json::string_member_or_empty(run, "chatId") == chat) return std::string(run.find("status")->as_string());
    return "";
  }
  // Waits until the run in `chat` has ended; its final status, or the open
  // one it still had after `limit`.
  std::string final_status(const std::string& chat, std::chrono::seconds limit) {
    std::string status;
    (void)test::eventually(
        [&] {
          status = status_of_run(chat);
          return !status.empty() && status != "queued" && status != "running" && status != "awaitingInput";
        },
        limit, 250ms);
    return status;
  }
  // The run's turn has begun: its reply streams.
  static bool reply_streams(const test::Transcript& t) {
    const auto replies = t.with_role("assistant");
    return !replies.empty() && test::Transcript::status(*replies[0]) == "streaming";
  }
  // Watches the chat until its reply streams.
  void wait_streaming(const std::string& chat) {
    test::Transcript transcript;
    const auto watch = apps::testing::watch_messages(e, transcript, chat);
    ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, reply_streams)) << transcript.dump();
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
  const auto began = std::chrono::steady_clock::now();
  const std::string chat = run_for("A minute", 1);
  ASSERT_FALSE(chat.empty());

  test::Transcript transcript;
  const auto watch = apps::testing::watch_messages(e, transcript, chat);
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, reply_streams)) << transcript.dump();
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

// The wall clock's steps 15 s into a run.
struct Step {
  const char* name;
  std::chrono::seconds by;
};
constexpr Step steps[] = {{"back", -1h}, {"forward", 1h}};

// An engine whose mock turns last several minutes (an event a second), over
// space s1.
void start_with_long_turns(ClockSetBack& t) {
  t.e.env["TESSARIN_MOCK_DELAY_MS"] = "1000";
  t.e.env["TESSARIN_MOCK_REPEAT"] = "600";
  t.e.start();
  ASSERT_NO_FATAL_FAILURE(t.add_project());
}

struct SteppedRun {
  std::string chat;
  std::chrono::steady_clock::time_point began;
};

// A run of `minutes` asked for now, whose turn streams, and the wall clock
// stepped 15 s after it was asked for.
void run_and_step(ClockSetBack& t, SteppedRun& run, std::string_view name, int minutes, const Step& step) {
  run.began = std::chrono::steady_clock::now();
  run.chat = t.run_for(std::string(name) + " " + step.name, minutes);
  ASSERT_FALSE(run.chat.empty());
  ASSERT_NO_FATAL_FAILURE(t.wait_streaming(run.chat));
  std::this_thread::sleep_until(run.began + 15s);
  t.clock.set_offset(t.clock.offset() + step.by);
}

// A run of five minutes that the user stops 25 s in, after the wall clock
// went back an hour (or forward an hour) 15 s in: it is cancelled at once,
// as without the step, and frees its place.
TEST_F(ClockSetBack, AStoppedRunIsCancelledWhetherTheWallClockWentBackOrForward) {
  ASSERT_NO_FATAL_FAILURE(start_with_long_turns(*this));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    SteppedRun run;
    ASSERT_NO_FATAL_FAILURE(run_and_step(*this, run, "Stopped", 5, step));
    const std::string& chat = run.chat;
    std::this_thread::sleep_until(run.began + 25s);
    const auto stopped = std::chrono::steady_clock::now();
    const std::string queued = e.call("QueueCommand", R"({"chatId":")" + chat + R"(","command":{"kind":"interrupt"}})");
    ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
    // Long before the limit and its grace (8 minutes) would end it.
    EXPECT_EQ(final_status(chat, 90s), "cancelled");
    std::printf("%s: the run was ended %.1f s after the stop\n", step.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
  }
}

// A run of one minute left to its limit, after the wall clock went back an
// hour (or forward an hour) 15 s in, and with the scheduler's last round
// 55 s in (a round asked for): it is interrupted at the minute and ends
// timed out then, not at the next round nor once the grace has run out.
TEST_F(ClockSetBack, ARunAtItsLimitEndsTimedOutOnTimeWhetherTheWallClockWentBackOrForward) {
  ASSERT_NO_FATAL_FAILURE(start_with_long_turns(*this));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    SteppedRun run;
    ASSERT_NO_FATAL_FAILURE(run_and_step(*this, run, "A minute", 1, step));
    std::this_thread::sleep_until(run.began + 55s);
    (void)e.call("ConfigureAutomations", "{}");
    EXPECT_EQ(final_status(run.chat, 300s), "timedOut");
    const auto ended = std::chrono::steady_clock::now() - run.began;
    // At the limit, with room for the interrupt's way on a busy machine:
    // the round after the one asked for would come at 115 s, the grace
    // ends at 240 s.
    EXPECT_GE(ended, 60s);
    EXPECT_LE(ended, 90s) << std::chrono::duration_cast<std::chrono::seconds>(ended).count() << " s";
  }
}

}  // namespace
}  // namespace tessarin::engine::automations
