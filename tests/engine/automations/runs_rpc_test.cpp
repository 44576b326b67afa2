// Automation runs through the real engine program over a WebSocket client,
// with the mock agent in the run chats: a schedule fires a run into a new
// chat, the agent replies, its report records the outcome and the run
// settles; a run started by hand; cancelling a queued and a live run; a
// preflight script tried out; listing and marking runs; a restart in the
// middle of a run; a message into a busy chat settling on its own turn; a
// notice shown as a desktop banner; a Cloud machine that fires nothing; and
// a run killed after its reply settling at the next start.
#include <csignal>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/schedules.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/notification_daemon.hpp"
#include "support/required_program.hpp"
#include "support/rpc_client.hpp"
#include "support/transcript.hpp"
#include "run_engine.hpp"

namespace tessarin::engine::automations {
namespace {

using namespace std::chrono_literals;
using fixtures::has_status;
using fixtures::parsed;
using fixtures::RunEngine;

std::string automation(std::string_view name, std::string_view extra = "",
                       std::string_view triggers = R"([{"kind":"manual"}])") {
  return std::string(R"({"name":")") + std::string(name) + R"(","projectId":"s1","triggers":)" +
         std::string(triggers) + ","
         R"("action":{"harness":"mock","checkout":"local","sandbox":"danger-full-access","prompt":"Look at {{project.name}}"},)"
         R"("delivery":{"notify":"never"})" +
         std::string(extra) + "}";
}

TEST(AutomationRunsRpc, AScheduleFiresARunIntoAChatThatSettlesWithItsReport) {
  RunEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  // A once-schedule falls due at its time plus the automation's jitter (0 to
  // 90 s, fixed by the id): take an automation whose jitter is short.
  std::string id;
  for (int i = 0; i < 40 && id.empty(); ++i) {
    const std::string candidate = e.save(automation("Probe"));
    if (jitter(candidate) <= 15) id = candidate;
    else EXPECT_EQ(e.call("DeleteAutomation", R"({"id":")" + candidate + R"("})"), "{}");
  }
  ASSERT_FALSE(id.empty());
  const std::string at = format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(now_timestamp()) + 2s);
  const std::string saved = e.call(
      "SaveAutomation",
      R"({"confirmFullAccess":true,"automation":)" +
          automation("Nightly", R"(,"id":")" + id + R"(")",
                     R"([{"kind":"schedule","preset":"once","at":")" + at + R"("}])") +
          "}");
  ASSERT_NE(saved.find(R"("preset":"once")"), std::string::npos) << saved;

  // The run appears with its chat once the schedule is due.
  std::string run_id;
  std::string chat;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (chat.empty() && std::chrono::steady_clock::now() < until) {
    const json::Value listed = parsed(e.call("ListAutomationRuns", R"({"id":")" + id + R"("})"));
    for (const json::Value& r : listed.find("runs")->as_array()) {
      run_id = json::string_member_or_empty(r, "id");
      chat = json::string_member_or_empty(r, "chatId");
    }
    if (chat.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(chat.empty()) << "no run started: " << apps::testing::slurp(e.home.data / "automations.json")
                             << e.call("ListAutomationRuns", "{}") << e.engine->err();
  const json::Value started = e.run(run_id);
  EXPECT_EQ(apps::testing::member(*started.find("trigger"), "kind"), R"("schedule")");
  EXPECT_TRUE(json::string_member_or_empty(*started.find("trigger"), "label").starts_with("Once at ")) << json::write(started);

  // The agent got the composed prompt in a chat of its own and answers it.
  test::Transcript transcript;
  const auto watch = apps::testing::watch_messages(e, transcript, chat);
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, apps::testing::replies_settled(1))) << transcript.dump();
  const std::string prompt = test::Transcript::text_of(*transcript.with_role("user").at(0));
  EXPECT_TRUE(prompt.starts_with("[Tessarin automation \"Nightly\", started by: Once at ")) << prompt;
  EXPECT_TRUE(prompt.ends_with("Look at project")) << prompt;

  // The report as the bridge sends it; the run settles with it.
  const std::string reported =
      e.call("ReportAutomationResult", R"({"chatId":")" + chat + R"(","status":"done","summary":"  All green  "})");
  EXPECT_NE(reported.find(R"("outcome":"done")"), std::string::npos) << reported;
  EXPECT_NE(reported.find(R"("summary":"All green")"), std::string::npos) << reported;
  const json::Value settled = e.run_until(run_id, has_status("settled"));
  EXPECT_EQ(apps::testing::member(settled, "outcome"), R"("done")");
  EXPECT_EQ(apps::testing::member(settled, "finishedAt").substr(0, 1), "\"");
  // A used-up once-schedule turns its automation off.
  EXPECT_NE(e.call("ListAutomations", "{}").find(R"("enabled":false)"), std::string::npos);
  EXPECT_EQ(e.call("ReportAutomationResult", R"({"chatId":"nope","status":"done"})"),
            R"(err: "report_result is only for automation runs")");
  EXPECT_EQ(e.call("ReportAutomationResult", R"({"chatId":")" + chat + R"(","status":"unknown"})"),
            R"(err: "status must be done, blocked, failed or no_action")");
  e.stop();
}

// A Cloud machine keeps the user's automations and answers their methods,
// but fires nothing: the same once-schedule, due at the same moment on a
// desktop engine and on a Cloud one, runs on the desktop only. The Cloud
// one's jitter is no longer than the desktop's, so by the time the desktop
// fires, the Cloud one was due too.
TEST(AutomationRunsRpc, ACloudMachineFiresNoScheduleTheDesktopFires) {
  RunEngine desktop;
  RunEngine cloud;
  cloud.env["TESSARIN_DEVICE_PLATFORM"] = "cloud";
  ASSERT_NO_FATAL_FAILURE(desktop.start_with_project());
  ASSERT_NO_FATAL_FAILURE(cloud.start_with_project());
  // An automation whose jitter lies in [at_least, at_most] seconds.
  auto jitter_within = [](RunEngine& e, std::uint32_t at_least, std::uint32_t at_most) {
    for (int i = 0; i < 80; ++i) {
      const std::string candidate = e.save(automation("Probe"));
      if (jitter(candidate) >= at_least && jitter(candidate) <= at_most) return candidate;
      EXPECT_EQ(e.call("DeleteAutomation", R"({"id":")" + candidate + R"("})"), "{}");
    }
    return std::string();
  };
  const std::string cloud_id = jitter_within(cloud, 0, 10);
  ASSERT_FALSE(cloud_id.empty());
  const std::string desktop_id = jitter_within(desktop, jitter(cloud_id), jitter(cloud_id) + 15);
  ASSERT_FALSE(desktop_id.empty());
  const std::string at = format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(now_timestamp()) + 2s);
  const std::string once = R"([{"kind":"schedule","preset":"once","at":")" + at + R"("}])";
  for (auto [e, id] : {std::pair{&desktop, desktop_id}, std::pair{&cloud, cloud_id}}) {
    const std::string saved = e->call(
        "SaveAutomation",
        R"({"confirmFullAccess":true,"automation":)" + automation("Nightly", R"(,"id":")" + id + R"(")", once) + "}");
    ASSERT_NE(saved.find(R"("preset":"once")"), std::string::npos) << saved;
  }

  // The desktop fires its run, and turns the used-up schedule off.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string fired;
  while (fired.empty() && std::chrono::steady_clock::now() < until) {
    const json::Value listed = parsed(desktop.call("ListAutomationRuns", R"({"id":")" + desktop_id + R"("})"));
    for (const json::Value& r : listed.find("runs")->as_array()) fired = json::string_member_or_empty(r, "id");
    if (fired.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(fired.empty()) << "the desktop fired nothing: " << desktop.engine->err();
  desktop.run_until(fired, [](const json::Value& r) { return !json::string_member_or_empty(r, "chatId").empty(); });
  // The schedule is turned off once its run is in (a moment after).
  bool turned_off = false;
  for (int i = 0; i < 600 && !turned_off; ++i) {
    turned_off = desktop.call("ListAutomations", "{}").find(R"("enabled":false)") != std::string::npos;
    if (!turned_off) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(turned_off);

  // The Cloud machine ran nothing and still holds the schedule, enabled,
  // with its next run; its methods answer as the desktop's do.
  EXPECT_EQ(cloud.call("ListAutomationRuns", "{}"), R"({"runs":[]})");
  const std::string kept = cloud.call("ListAutomations", "{}");
  EXPECT_NE(kept.find(cloud_id), std::string::npos) << kept;
  EXPECT_NE(kept.find(R"("enabled":true)"), std::string::npos) << kept;
  EXPECT_NE(cloud.call("ConfigureAutomations", R"({"maxConcurrentRuns":3})").find(R"("maxConcurrentRuns":3)"),
            std::string::npos);
  EXPECT_NE(cloud.call("SetAutomationEnabled", R"({"id":")" + cloud_id + R"(","enabled":false})")
                .find(R"("enabled":false)"),
            std::string::npos);
  EXPECT_EQ(cloud.call("RunAutomation", R"({"id":"aut_none"})"), R"(err: "Automation not found")");
  cloud.client->send(cloud.next_id, "WatchAutomations", "null");
  EXPECT_NE(json::write(cloud.client->next_item(cloud.next_id++)).find(cloud_id), std::string::npos);
  EXPECT_EQ(cloud.call("ListAutomationRuns", "{}"), R"({"runs":[]})");
  cloud.stop();
  desktop.stop();
}

TEST(AutomationRunsRpc, RunNowCancelQueuedAndLiveRunsListAndMark) {
  RunEngine e;
  e.slow_agent();
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  const std::string id = e.save(automation("By hand"));

  const json::Value first = parsed(e.call("RunAutomation", R"({"id":")" + id + R"(","text":"  the build is red  "})"));
  const json::Value& first_run = first.find("runs")->as_array().at(0);
  EXPECT_EQ(json::string_member_or_empty(first_run, "status"), "running") << json::write(first);
  EXPECT_EQ(json::string_member_or_empty(*first_run.find("trigger"), "label"), "Run now");
  const std::string live_id = json::string_member_or_empty(first_run, "id");
  const std::string chat = json::string_member_or_empty(first_run, "chatId");

  // One at a time: the second waits queued, and is cancelled there.
  const json::Value second = parsed(e.call("RunAutomation", R"({"id":")" + id + R"(","source":"Retry"})"));
  const json::Value& queued = second.find("runs")->as_array().at(0);
  EXPECT_EQ(json::string_member_or_empty(queued, "status"), "queued") << json::write(second);
  const std::string queued_id = json::string_member_or_empty(queued, "id");
  const std::string cancelled = e.call("CancelAutomationRun", R"({"runId":")" + queued_id + R"("})");
  EXPECT_NE(cancelled.find(R"("status":"cancelled")"), std::string::npos) << cancelled;
  EXPECT_NE(cancelled.find(R"("finishedAt":")"), std::string::npos) << cancelled;
  EXPECT_EQ(e.call("CancelAutomationRun", R"({"runId":")" + queued_id + R"("})"), R"(err: "The run already finished")");
  EXPECT_EQ(e.call("CancelAutomationRun", R"({"runId":"run_none"})"), R"(err: "Run not found")");

  // The live run's text reached its prompt inside the event block.
  test::Transcript transcript;
  const auto watch = apps::testing::watch_messages(e, transcript, chat);
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch,
                                         [](const test::Transcript& t) { return !t.with_role("user").empty(); }));
  const std::string prompt = test::Transcript::text_of(*transcript.with_role("user").at(0));
  EXPECT_NE(prompt.find("<automation-event>"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("## Text sent with the run\nthe build is red\n"), std::string::npos) << prompt;

  e.run_until(live_id, has_status("running"));
  const std::string stopped = e.call("CancelAutomationRun", R"({"runId":")" + live_id + R"("})");
  EXPECT_NE(stopped.find(R"("status":"cancelled")"), std::string::npos) << stopped;
  // The chat was told to stop: the reply ends cut short, long before the
  // agent's twelve seconds.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, apps::testing::replies_settled(1)))
      << transcript.dump();
  EXPECT_EQ(test::Transcript::status(*transcript.with_role("assistant").at(0)), "aborted") << transcript.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);

  // Listing, newest first, and marking.
  const json::Value listed = parsed(e.call("ListAutomationRuns", R"({"id":")" + id + R"(","limit":1})"));
  ASSERT_EQ(listed.find("runs")->as_array().size(), 1U);
  EXPECT_EQ(json::string_member_or_empty(listed.find("runs")->as_array()[0], "id"), queued_id);
  EXPECT_EQ(e.call("ListAutomationRuns", R"({"status":"running"})"), R"({"runs":[]})");
  const std::string archived = e.call("UpdateAutomationRun", R"({"runId":")" + live_id + R"(","archived":true})");
  EXPECT_NE(archived.find(R"("read":true,"archived":true)"), std::string::npos) << archived;
  EXPECT_EQ(e.call("UpdateAutomationRun", R"({"read":true})"), R"(err: "runId is required")");
  EXPECT_EQ(e.call("UpdateAutomationRun", R"({"runId":"run_none","read":true})"), R"(err: "Run not found")");
  EXPECT_EQ(e.call("UpdateAutomationRun", R"({"allRead":true,"runId":"run_none"})"), "{}");
  EXPECT_NE(e.run(queued_id).find("read"), nullptr);
  EXPECT_EQ(apps::testing::member(e.run(queued_id), "read"), "true");
  EXPECT_EQ(e.call("RunAutomation", R"({"id":"aut_none"})"), R"(err: "Automation not found")");
  e.stop();
}

TEST(AutomationRunsRpc, APreflightScriptIsTriedAndItsItemsBecomeRuns) {
  RunEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  const std::string script =
      R"(,"preflight":{"kind":"script","command":"printf '{\"items\":[{\"id\":\"a\",\"vars\":{\"n\":1}},{\"id\":7,\"version\":\"v2\"},{\"id\":\"c\"}]}' > \"$OUTPUT_FILE\""})";
  const std::string tried = e.call("TestAutomationPreflight", R"({"automation":)" + automation("Draft", script) + "}");
  EXPECT_EQ(tried,
            R"j({"run":true,"reason":"3 item(s)","items":[{"id":"a","version":"","vars":{"n":1}},{"id":"7","version":"v2","vars":{}},{"id":"c","version":"","vars":{}}]})j");
  EXPECT_EQ(e.call("TestAutomationPreflight", R"({"automation":)" + automation("Plain") + "}"),
            R"({"run":true,"reason":"No preflight: every event starts a run","items":[]})");
  const std::string failing = R"(,"preflight":{"kind":"script","command":"echo warming >&2; echo broken >&2; exit 3"})";
  EXPECT_EQ(e.call("TestAutomationPreflight", R"({"automation":)" + automation("Bad", failing) + "}"),
            R"({"run":false,"items":[],"error":"preflight: broken"})");
  std::string elsewhere = automation("Elsewhere", script);
  elsewhere.replace(elsewhere.find(R"("s1")"), 4, R"("s9")");
  EXPECT_EQ(e.call("TestAutomationPreflight", R"({"automation":)" + elsewhere + "}"),
            R"({"run":false,"items":[],"error":"The project is missing on this device"})");
  e.stop();
}

TEST(AutomationRunsRpc, ARestartInTheMiddleOfARunKeepsWatchingIt) {
  RunEngine e;
  e.slow_agent();
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  const std::string id = e.save(automation("Long"));
  const json::Value ran = parsed(e.call("RunAutomation", R"({"id":")" + id + R"("})"));
  const std::string run_id = json::string_member_or_empty(ran.find("runs")->as_array().at(0), "id");
  e.run_until(run_id, has_status("running"));
  e.stop();

  // The engine closes the cut turn at its start; the watch restored at
  // opening settles the run once its chat is idle again.
  e.env["TESSARIN_MOCK_REPEAT"] = "1";
  ASSERT_NO_FATAL_FAILURE(e.start());
  const json::Value after =
      e.run_until(run_id, [](const json::Value& r) { return json::string_member_or_empty(r, "status") != "running"; });
  EXPECT_NE(json::string_member_or_empty(after, "status"), "queued") << json::write(after);
  EXPECT_NE(apps::testing::member(after, "finishedAt"), "absent") << json::write(after);
  e.stop();
}

// Killed once the run's reply is complete and its turn over, before the
// run was written settled: the next start finds the run open with no
// session row to tell of its turn. It settles from its transcript at that
// start (not failed 600 s later) and frees its place for the run queued
// behind it. The settle is held at its first git command (a `git` in front
// of the real one that blocks `diff --shortstat`), so the kill falls inside
// that window every time.
TEST(AutomationRunsRpc, ARunKilledAfterItsReplySettlesAtTheNextStartAndFreesItsPlace) {
  RunEngine e;
  const auto shim = e.home.dir.path() / "held-git";
  const auto held = e.home.dir.path() / "held-git.pid";
  std::filesystem::create_directories(shim);
  test::write_file(shim / "git", "#!/bin/sh\ncase \" $* \" in *\" --shortstat \"*) echo $$ > '" + held.string() +
                                     "'; exec sleep 600;; esac\nexec /usr/bin/git \"$@\"\n");
  std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
  const std::string path = e.env["PATH"];
  e.env["PATH"] = shim.string() + ":" + path;
  e.env["TESSARIN_MOCK_REPEAT"] = "1";
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  const std::string id = e.save(automation("Once at a time"));
  const json::Value first = parsed(e.call("RunAutomation", R"({"id":")" + id + R"(","source":"first"})"));
  const json::Value& answered = first.find("runs")->as_array().at(0);
  const std::string answered_id = json::string_member_or_empty(answered, "id");
  const std::string chat = json::string_member_or_empty(answered, "chatId");
  ASSERT_FALSE(chat.empty()) << json::write(first);
  const json::Value second = parsed(e.call("RunAutomation", R"({"id":")" + id + R"(","source":"second"})"));
  const std::string queued_id = json::string_member_or_empty(second.find("runs")->as_array().at(0), "id");
  EXPECT_EQ(json::string_member_or_empty(e.run(queued_id), "status"), "queued");

  test::Transcript transcript;
  const auto watch = apps::testing::watch_messages(e, transcript, chat);
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, apps::testing::replies_settled(1))) << transcript.dump();
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(held); }, 60s)) << "the settle never began: " << e.call("ListAutomationRuns", "{}") << e.engine->err().substr(0, 6000);
  ASSERT_EQ(::kill(e.engine->pid(), SIGKILL), 0);
  (void)e.engine->wait();
  const auto sleeper = std::stoi(apps::testing::slurp(held));
  (void)::kill(sleeper, SIGKILL);
  e.client.reset();

  e.env["PATH"] = path;
  ASSERT_NO_FATAL_FAILURE(e.start());
  const json::Value settled = e.run_until(answered_id, has_status("settled"));
  EXPECT_EQ(apps::testing::member(settled, "error"), "absent") << json::write(settled);
  EXPECT_NE(apps::testing::member(settled, "finishedAt"), "absent") << json::write(settled);
  // Its place is free: the queued run starts and settles with its own turn.
  e.run_until(queued_id, has_status("settled"));
  e.stop();
}

// A "message a chat" automation whose chat is in the middle of a turn: its
// prompt joins the chat while the turn runs, and the run ends with the turn
// that answered the prompt, not with the one that was running when it came.
TEST(AutomationRunsRpc, AMessageIntoABusyChatSettlesOnItsOwnTurn) {
  RunEngine e;
  // Turns of a few seconds: the earlier one still runs when the prompt comes.
  e.env["TESSARIN_MOCK_DELAY_MS"] = "100";
  e.env["TESSARIN_MOCK_REPEAT"] = "6";
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"c1","spaceId":"s1","deviceId":")" + e.device +
                                 R"(","cwd":")" + e.repo.root().string() +
                                 R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  test::Transcript transcript;
  const auto watch = apps::testing::watch_messages(e, transcript, "c1");
  EXPECT_EQ(e.call("QueueMessage", R"({"chatId":"c1","text":"the earlier turn"})").substr(0, 1), "{");
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, [](const test::Transcript& t) {
    const auto replies = t.with_role("assistant");
    return !replies.empty() && test::Transcript::status(*replies[0]) == "streaming";
  })) << transcript.dump();

  const std::string id = e.save(
      R"({"name":"Into the chat","projectId":"s1","triggers":[{"kind":"manual"}],)"
      R"("action":{"kind":"message_chat","chat":"c1","harness":"mock","checkout":"local","prompt":"Look again"},)"
      R"("delivery":{"notify":"never"}})");
  const json::Value ran = parsed(e.call("RunAutomation", R"({"id":")" + id + R"("})"));
  const json::Value& first = ran.find("runs")->as_array().at(0);
  ASSERT_EQ(json::string_member_or_empty(first, "chatId"), "c1") << json::write(ran);
  const std::string run_id = json::string_member_or_empty(first, "id");
  const json::Value settled = e.run_until(run_id, has_status("settled"));
  const auto finished = parse_rfc3339(json::string_member_or_empty(settled, "finishedAt"));
  ASSERT_TRUE(finished) << json::write(settled);

  // The prompt stands after the earlier reply began, and its own reply
  // after it; the run finished only once that reply had begun.
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, apps::testing::replies_settled(2)))
      << transcript.dump();
  std::optional<std::int64_t> answered_at;
  bool after_prompt = false;
  for (const std::string& message : transcript.order) {
    const json::Value& entry = transcript.entries.at(message);
    const std::string role = json::string_member_or_empty(entry, "role");
    if (role == "user" && test::Transcript::text_of(entry).ends_with("Look again")) after_prompt = true;
    else if (after_prompt && role == "assistant" && !answered_at)
      answered_at = static_cast<std::int64_t>(entry.find("createdAt")->to_double());
  }
  ASSERT_TRUE(answered_at) << transcript.dump();
  EXPECT_GE(*finished, Timestamp(std::chrono::milliseconds(*answered_at))) << transcript.dump() << json::write(settled);
  e.stop();
}

// A "message a chat" automation into an idle chat: a run in the chat's
// folder, which for a chat whose own was cleared is its space's; a chat
// with neither gets nothing and the run fails with "The chat has no folder".
TEST(AutomationRunsRpc, AMessageIntoAnIdleChatRunsInItsFolder) {
  RunEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  const auto message = [&](const std::string& chat) {
    return e.save(R"({"name":"To )" + chat + R"(","projectId":"s1","triggers":[{"kind":"manual"}],)"
                  R"("action":{"kind":"message_chat","chat":")" + chat +
                  R"(","harness":"mock","checkout":"local","prompt":"Look again"},"delivery":{"notify":"never"}})");
  };
  const auto run_of = [&](const std::string& id) {
    const json::Value ran = parsed(e.call("RunAutomation", R"({"id":")" + id + R"("})"));
    return json::string_member_or_empty(ran.find("runs")->as_array().at(0), "id");
  };
  for (const char* chat : {"in-space", "nowhere"}) {
    const std::string space = std::string(chat) == "in-space" ? R"("spaceId":"s1",)" : "";
    ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) + R"(",)" + space +
                                   R"("deviceId":")" + e.device +
                                   R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    // Its own folder cleared.
    ASSERT_EQ(e.call("Mutate", R"({"op":"setChatCwd","chatId":")" + std::string(chat) + R"(","cwd":""})"),
              R"({"ok":true})");
  }

  const std::string in_space = run_of(message("in-space"));
  test::Transcript transcript;
  const auto watch = apps::testing::watch_messages(e, transcript, "in-space");
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, apps::testing::replies_settled(1)))
      << transcript.dump();
  EXPECT_TRUE(test::Transcript::text_of(*transcript.with_role("user").at(0)).ends_with("Look again"));
  e.run_until(in_space, has_status("settled"));

  const json::Value failed = e.run_until(run_of(message("nowhere")), has_status("failed"));
  EXPECT_EQ(json::string_member_or_empty(failed, "error"), "The chat has no folder") << json::write(failed);
  test::Transcript nothing;
  (void)apps::testing::watch_messages(e, nothing, "nowhere");
  EXPECT_TRUE(nothing.order.empty()) << nothing.dump();
  e.stop();
}

// The background engine shows an automation's notices as desktop banners:
// here the result notice of a run whose automation always notifies. One
// event, one banner: the run's end in the chat the automation started is
// told by the notice alone, never by the chat's run banner too; a chat of
// the user's own still gets its run banner.
TEST(AutomationRunsRpc, ANoticeIsADesktopBanner) {
  NEED_INSTALLED(test::NotificationDaemon::missing_tools());
  RunEngine e;
  test::NotificationDaemon daemon(e.home.dir.path());
  ASSERT_TRUE(daemon.ready());
  e.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address();
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  std::string always = automation("Banner check");
  always.replace(always.find(R"("notify":"never")"), 16, R"("notify":"always")");
  const std::string id = e.save(always);
  const json::Value ran = parsed(e.call("RunAutomation", R"({"id":")" + id + R"("})"));
  const std::string run_id = json::string_member_or_empty(ran.find("runs")->as_array().at(0), "id");
  const json::Value settled = e.run_until(run_id, has_status("settled"));
  ASSERT_TRUE(daemon.logged(R"(Notify "Tessarin" 0 "" "Banner check" ")", std::chrono::seconds(30)))
      << daemon.log() << json::write(settled);
  const std::string run_chat = json::string_member_or_empty(settled, "chatId");
  ASSERT_FALSE(run_chat.empty()) << json::write(settled);

  // The user's own chat finishes a turn after the run has settled: by the
  // time its banner shows, the banner task has long met the run chat's end.
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"own","spaceId":"s1","deviceId":")" + e.device +
                                 R"(","cwd":")" + e.repo.root().string() +
                                 R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  ASSERT_EQ(e.call("Mutate", R"({"op":"renameChat","chatId":"own","title":"Own chat"})"), R"({"ok":true})");
  EXPECT_EQ(e.call("QueueMessage", R"({"chatId":"own","text":"hello"})").substr(0, 1), "{");
  ASSERT_TRUE(daemon.logged(R"("Own chat" "Run finished")", std::chrono::seconds(60))) << daemon.log();

  const std::string log = daemon.log();
  std::size_t notices = 0, run_banners = 0;
  for (std::size_t at = 0; (at = log.find(R"(Notify "Tessarin" 0 "" "Banner check)", at)) != std::string::npos; ++at)
    ++(log.compare(at + 36, 3, R"(" ")") == 0 ? notices : run_banners);
  EXPECT_EQ(notices, 1u) << log;
  EXPECT_EQ(run_banners, 0u) << log;
  // The banner task's own account of what it showed.
  auto banners_of = [&](const std::string& chat) {
    std::size_t count = 0;
    std::istringstream lines(e.engine->out());
    for (std::string line; std::getline(lines, line);)
      if (line.find("desktop banner") != std::string::npos && line.find("chat_id=" + chat) != std::string::npos) ++count;
    return count;
  };
  EXPECT_EQ(banners_of("own"), 1u) << e.engine->out();
  EXPECT_EQ(banners_of(run_chat), 0u) << e.engine->out();
  e.stop();
}

TEST(AutomationRunsRpc, AProposedChangeWaitsForApproval) {
  RunEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  const std::string id = e.save(automation("Nightly"));
  EXPECT_EQ(e.call("ProposeAutomationChange", "{}"), R"(err: "automation or automationId is required")");
  EXPECT_TRUE(e.call("ProposeAutomationChange", R"({"automationId":")" + id + R"(","patch":{"name":null}})")
                  .starts_with(R"(err: "invalid automation: )"));
  const json::Value change = parsed(e.call(
      "ProposeAutomationChange", R"({"automationId":")" + id + R"(","chatId":"c1","note":"later","patch":{"name":"Weekly"}})"));
  const std::string change_id = json::string_member_or_empty(change, "id");
  ASSERT_TRUE(change_id.starts_with("chg_")) << json::write(change);
  EXPECT_EQ(json::string_member_or_empty(*change.find("proposed"), "name"), "Weekly");
  EXPECT_NE(e.call("ListAutomations", "{}").find(change_id), std::string::npos);
  const std::string approved = e.call("ResolveAutomationChange", R"({"changeId":")" + change_id + R"(","approve":true})");
  EXPECT_NE(approved.find(R"("name":"Weekly")"), std::string::npos) << approved;
  EXPECT_EQ(e.call("ResolveAutomationChange", R"({"changeId":")" + change_id + R"(","approve":true})"),
            R"(err: "That change is no longer pending")");
  const std::string other = json::string_member_or_empty(parsed(e.call("ProposeAutomationChange", R"({"automation":)" + automation("New") + "}")), "id");
  EXPECT_EQ(e.call("ResolveAutomationChange", R"({"changeId":")" + other + R"(","approve":false})"), R"({"automation":null})");
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::automations
