// What an agent in a run chat may do: move the next run within 31 days,
// keep its memory (16 KiB at most), get its tools only with its run's key;
// and the late report a settled run still takes.
#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "engine/automations/run_controls.hpp"
#include "run_fixture.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using namespace std::chrono_literals;

// A stored run together with the key that watch_chat returned for its chat.
struct ChatRun {
  AutomationRun run;
  std::string key;
};

// Stores a running run, ties it to the chat and then starts watching the chat, which yields the
// key. The returned run is a snapshot: later changes, such as added notes, show only through
// f.load.
ChatRun live_in(fixtures::RunFixture& f, const api::Automation& a, const std::string& chat) {
  AutomationRun run = f.put_run(a.id, RunStatus::Running, f.now);
  run.chat_id = chat;
  f.host->runs().update_run(run).value();
  return {run, f.host->watch_chat(chat, run.id, f.now, f.host->timers().now())};
}

TEST(RunControlsTest, MovingTheNextRun) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  a.allow_self_reschedule = true;
  a = f.put(a, f.now);
  const ChatRun live = live_in(f, a, "chat-1");
  struct Case {
    std::chrono::seconds ahead;
    const char* outcome;
  };
  // 31 days are 31 x 86400 = 2678400 seconds: that moment is still allowed, one second more is
  // not, and neither is the present moment. The order of the cases matters, since the last
  // accepted move is the one checked below.
  const std::vector<Case> cases = {
      {0s, "Pick a time within the next 31 days"},
      {2'678'401s, "Pick a time within the next 31 days"},
      {2'678'400s, "ok"},
      {3600s, "ok"},
  };
  for (const Case& c : cases) {
    auto moved = reschedule_from_chat(*f.host, "chat-1", f.now + c.ahead);
    EXPECT_EQ(moved ? "ok" : moved.error().message(), c.outcome) << c.ahead.count();
  }
  // A later move replaces the earlier one, so the one-hour case stands and not the 31-day one.
  EXPECT_EQ(f.host->store().state_of(a.id).next_run_override->at, f.now + 1h);
  // Only accepted moves leave a note, in the order they were made. From 2026-03-10 09:00, 31 days
  // lead to 2026-04-10 09:00.
  EXPECT_EQ(f.load(live.run.id).notes,
            (std::vector<std::string>{"Moved the next run to 2026-04-10 09:00 UTC", "Moved the next run to 2026-03-10 10:00 UTC"}));

  // The permission is read from the stored automation at each call, so withdrawing it takes effect
  // on a run already under way.
  api::Automation fixed = a;
  fixed.allow_self_reschedule = false;
  f.put(fixed, f.now);
  EXPECT_EQ(reschedule_from_chat(*f.host, "chat-1", f.now + 1h).error().message(),
            "This automation doesn't allow runs to reschedule it");
  // The run is loaded afresh because live.run predates the notes, and writing that copy back would
  // drop them.
  AutomationRun ended = f.load(live.run.id);
  ended.status = RunStatus::Settled;
  f.host->runs().update_run(ended).value();
  // The automation still forbids rescheduling at this point, so this message shows that the run's
  // status is checked before the permission.
  EXPECT_EQ(reschedule_from_chat(*f.host, "chat-1", f.now + 1h).error().message(),
            "Only a running automation can move its next run");
  EXPECT_EQ(automation_of_chat(*f.host, "chat-1").value(), a.id);  // an ended run still names it
  EXPECT_EQ(automation_of_chat(*f.host, "chat-9").error().message(), "This chat is not an automation run");
}

TEST(RunControlsTest, MemoryNotes) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  a.memory = true;
  a = f.put(a, f.now);
  api::Automation off = a;
  off.id = "aut_off";
  off.memory = false;
  off = f.put(off, f.now);
  EXPECT_EQ(set_memory(*f.host, off.id, "x").error().message(), "Memory is off for this automation");
  EXPECT_EQ(set_memory(*f.host, "aut_none", "x").error().message(), "Automation not found");
  // 16384 bytes is the most that fits. A longer text is refused rather than cut, so the agent has
  // to shorten it itself.
  EXPECT_EQ(set_memory(*f.host, a.id, std::string(16385, 'm')).error().message(),
            "Memory holds at most 16 KiB; summarize older notes");
  ASSERT_TRUE(set_memory(*f.host, a.id, std::string(16384, 'm')));
  EXPECT_EQ(get_memory(*f.host, a.id).value().size(), 16384U);
  // Text of white space alone clears the memory, and reading it afterwards gives an empty string,
  // not an error.
  ASSERT_TRUE(set_memory(*f.host, a.id, "  \n "));
  EXPECT_EQ(get_memory(*f.host, a.id).value(), "");
  ASSERT_TRUE(set_memory(*f.host, a.id, " "));  // deleting a missing file is fine
}

TEST(RunControlsTest, ToolsOnlyForTheRunsOwnKey) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  // ORG has an empty value on purpose: the server handed to the run below carries TOKEN only, so
  // variables without a value are left out.
  a.tools = {{.kind = "mcp", .name = "gh", .command = "gh-mcp", .args = {"serve"}, .env = {{"TOKEN", "t0k"}, {"ORG", ""}}},
             {.kind = "mcp", .name = "plain", .command = "plain-mcp"}};
  a = f.host->save_automation(a, false).value();
  std::map<std::string, std::optional<std::string>> bridge;  // what the bridges were told
  // The callback has to be in place before live_in watches the chat, as that is when the bridge is
  // told the key.
  f.reopen_with_keys([&](std::string_view chat, std::optional<std::string_view> key) {
    bridge[std::string(chat)] = key ? std::optional<std::string>(*key) : std::nullopt;
  });
  const ChatRun live = live_in(f, a, "chat-1");
  EXPECT_EQ(bridge.at("chat-1"), live.key);
  EXPECT_EQ(live.key.size(), 64U);
  EXPECT_EQ(run_tools(*f.host, "chat-1", "").error().message(), "This chat is not a running automation");
  EXPECT_EQ(run_tools(*f.host, "chat-1", "wrong").error().message(), "This chat is not a running automation");
  // This key is valid and belongs to a run of the same automation, yet it opens nothing in chat-1:
  // a key is bound to its chat. No key, a wrong key and another chat's key all get the same
  // answer.
  const ChatRun other = live_in(f, a, "chat-2");
  EXPECT_EQ(run_tools(*f.host, "chat-1", other.key).error().message(), "This chat is not a running automation");
  const auto servers = run_tools(*f.host, "chat-1", live.key).value();
  ASSERT_EQ(servers.size(), 2U);
  EXPECT_EQ(servers[0], (RunToolServer{.name = "gh", .command = "gh-mcp", .args = {"serve"}, .env = {{"TOKEN", "t0k"}}}));
  EXPECT_EQ(servers[1].env.size(), 0U);
  // The key goes with the chat's watch entry.
  f.host->unwatch_chat("chat-1");
  // The very key that worked above is refused once the chat is no longer watched, and the bridge
  // is told that the chat has no key.
  EXPECT_FALSE(run_tools(*f.host, "chat-1", live.key));
  EXPECT_EQ(bridge.at("chat-1"), std::nullopt);
}

TEST(RunControlsTest, ALateReportIsTakenForTenMinutes) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  a.delivery.notify = api::Notify::Always;
  a = f.put(a, f.now);
  AutomationRun run = live_in(f, a, "chat-1").run;
  run.status = RunStatus::Settled;
  run.outcome = RunOutcome::Unknown;
  // The ten minutes count from finished_at: a report after 599 seconds is taken, one after 600 is
  // refused.
  run.finished_at = proto::UtcTime{f.now};
  f.host->runs().update_run(run).value();
  f.now += 599s;
  auto taken = f.await(report_result(f.host, {.chat_id = "chat-1", .status = RunOutcome::Done,
                                              .summary = std::string(3000, 'a')}));
  ASSERT_TRUE(taken) << taken.error().message();
  // The 3000-byte summary is cut to 2048 bytes and the ellipsis is added on top, so 2051 are
  // stored.
  EXPECT_EQ(taken->summary, std::string(2048, 'a') + "\xE2\x80\xA6");
  // The late report replaces the Unknown outcome the run had settled with.
  EXPECT_EQ(f.load(run.id).outcome, RunOutcome::Done);
  ASSERT_EQ(f.ops->notices.size(), 1U);  // the result is delivered again
  f.now += 1s;
  // Past the window the chat gets the general refusal, with no mention that it came too late.
  auto late = f.await(report_result(f.host, {.chat_id = "chat-1", .status = RunOutcome::Done}));
  EXPECT_EQ(late.error().message(), "report_result is only for automation runs");
}

}  // namespace
}  // namespace tessarin::engine::automations
