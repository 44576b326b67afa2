// The banner decisions as tables: run banners from session rows over time,
// the connection banner's grace and edges, the agent-update keys, and the
// preferences file with the focus reports.
#include "engine/notifications/desktop_banners.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tessarin::engine::notifications {
namespace {

using namespace std::chrono_literals;
using registry::ChatActivity;

// The fixed "now" of the run banner tests. Row times are set relative to it, so no result depends
// on the real clock.
const Timestamp t0 = Timestamp(std::chrono::milliseconds(1'700'000'000'000));

// `updated_before` is the row's age at `t0`: 50s makes a row last written 50 seconds ago, the
// default one written just now. Without a `turn` the row has no completed turn yet.
registry::Session row(std::string chat, ChatActivity status, std::optional<std::string> turn,
                      std::chrono::milliseconds updated_before = 0ms) {
  registry::Session s;
  s.chat_id = std::move(chat);
  s.device_id = "d1";
  s.status = status;
  s.last_completed_turn = std::move(turn);
  s.updated_at = registry::RegistryTime{std::chrono::time_point_cast<std::chrono::milliseconds>(t0 - updated_before)};
  return s;
}

// A `parent` of "" is not the same as none: the optional then holds a value, and a case below
// depends on it.
registry::Chat chat(std::string id, std::optional<std::string> title = "Fix the build",
                    std::optional<std::string> parent = std::nullopt) {
  registry::Chat c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.parent_chat_id = std::move(parent);
  return c;
}

// Each story plays one chat's row through time. The map in `runs` carries what the previous step
// saw, so a banner comes from the difference between two steps, not from the row alone.
TEST(RunBanners, EachChangeOfARowGivesItsBanner) {
  struct Step {
    registry::Session row;
    std::optional<std::string> body;  // none: no banner
  };
  // In "working, then errored" the first sight gives nothing, the change to errored gives "Run
  // failed", and the same row again gives nothing. Then the status stays errored but turn `t2`
  // appears, which counts as a finished run. The last two stories repeat changes that gave a
  // banner above, only with a row 50 seconds old, and stay silent.
  const std::vector<std::pair<std::string, std::vector<Step>>> stories = {
      {"first seen errored, then it stays", {{row("c", ChatActivity::Errored, "t1"), {}},
                                              {row("c", ChatActivity::Errored, "t1"), {}}}},
      {"working, then errored", {{row("c", ChatActivity::Working, {}), {}},
                                 {row("c", ChatActivity::Errored, {}), "Run failed"},
                                 {row("c", ChatActivity::Errored, {}), {}},
                                 {row("c", ChatActivity::Errored, "t2"), "Run finished"}}},
      {"waiting, then a new turn while waiting", {{row("c", ChatActivity::Working, {}), {}},
                                                  {row("c", ChatActivity::AwaitingInput, {}), "Waiting on your input"},
                                                  {row("c", ChatActivity::AwaitingInput, "t1"), "Run finished"}}},
      {"a turn finished, and the same turn again", {{row("c", ChatActivity::Working, {}), {}},
                                                    {row("c", ChatActivity::Idle, "t1"), "Run finished"},
                                                    {row("c", ChatActivity::Idle, "t1"), {}}}},
      {"a turn finished 50 s ago", {{row("c", ChatActivity::Working, {}), {}},
                                    {row("c", ChatActivity::Idle, "t1", 50s), {}}}},
      {"a waiting row 50 s old is idle", {{row("c", ChatActivity::Working, {}), {}},
                                          {row("c", ChatActivity::AwaitingInput, {}, 50s), {}}}},
  };
  for (const auto& [story, steps] : stories) {
    // A new map for each story; a shared one would make the first row of the next story look like
    // a change.
    RunsMap runs;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // "Now" is `t0` at each step, so the age of a row comes from `updated_before` alone.
      auto banners = collect_run_banners(runs, {steps[i].row}, {chat("c")}, t0);
      std::optional<std::string> body;
      // One row goes in per call, so the first banner is the one to compare. An empty result
      // leaves `body` without a value, which matches the steps that expect silence.
      if (!banners.empty()) body = banners.front().body;
      EXPECT_EQ(body, steps[i].body) << story << ", step " << i;
      if (!banners.empty()) {
        EXPECT_EQ(banners.front().title, "Fix the build");
        EXPECT_EQ(banners.front().tag, "c");
      }
    }
  }
}

// Which chats may speak at all. Each case uses the same change, working to errored, which is known
// from the stories to give a banner, so silence here comes from the chat.
TEST(RunBanners, OnlyTopLevelChatsWithARowGiveBanners) {
  struct Case {
    std::optional<registry::Chat> chat;
    std::optional<std::string> title;  // none: no banner
  };
  const std::vector<Case> cases = {
      {chat("c", std::nullopt), "New session"},
      {chat("c"), "Fix the build"},
      {chat("c", "Side", ""), {}},  // a parent, even an empty one
      {chat("c", "Side", "p1"), {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Each case calls twice on one map. The first call only records the working row; without it
    // the errored row would be a first sight and give no banner for any case.
    RunsMap runs;
    std::vector<registry::Chat> chats;
    // With no chat the list stays empty: a session row whose chat is unknown gives no banner.
    if (c.chat) chats.push_back(*c.chat);
    (void)collect_run_banners(runs, {row("c", ChatActivity::Working, {})}, chats, t0);
    auto banners = collect_run_banners(runs, {row("c", ChatActivity::Errored, {})}, chats, t0);
    std::optional<std::string> title;
    if (!banners.empty()) title = banners.front().title;
    EXPECT_EQ(title, c.title);
  }
  // A chat an automation started: its notice tells the run's end.
  {
    RunsMap runs;
    // The same rows and chat without this predicate give "Fix the build" in the table above, so
    // the predicate alone silences the run. It goes into both calls, as a caller would pass it on
    // each look.
    const StartedByAutomation started = [](std::string_view id) { return id == "c"; };
    (void)collect_run_banners(runs, {row("c", ChatActivity::Working, {})}, {chat("c")}, t0, started);
    EXPECT_TRUE(collect_run_banners(runs, {row("c", ChatActivity::Errored, {})}, {chat("c")}, t0, started).empty());
  }
  RunsMap runs;
  // This chat has a title and no parent, just like the ones that do give a banner. Only its id
  // sets it apart.
  auto voice = chat("voice-orchestrator-1");
  (void)collect_run_banners(runs, {row("voice-orchestrator-1", ChatActivity::Working, {})}, {voice}, t0);
  EXPECT_TRUE(collect_run_banners(runs, {row("voice-orchestrator-1", ChatActivity::Errored, {})}, {voice}, t0).empty());
}

// One banner object sees all the steps in order, so the result of a step depends on those before
// it.
TEST(ConnectivityBannerTest, OnlyAfterTheGraceAndOnlyOnLosingTheConnection) {
  const rt::Instant start{};
  struct Step {
    std::chrono::seconds at;
    // 0 is disabled, 1 offline, 2 reconnecting and 3 connected, as the next test maps them. A loss
    // is a step from 0 or 3 to 1 or 2.
    std::uint8_t state;
    std::optional<std::string> body;
  };
  // The first report at 0s starts the grace. The loss at 3s falls inside it and is silent; the one
  // at 6s is past it and shows. From 1 to 2 at 7s the connection was already lost, so nothing new
  // is said. Going back to 0 at 8s, or to 3 at 10s, arms the banner again, and the text follows
  // the state that was entered.
  const std::vector<Step> steps = {
      {0s, 0, {}}, {3s, 1, {}},  // offline within 5 s of the first report
      {4s, 0, {}}, {6s, 1, "Your device is offline"}, {7s, 2, {}},  // offline to reconnecting: no second
      {8s, 0, {}}, {9s, 2, "Tessarin is trying to reconnect"}, {10s, 3, {}}, {11s, 1, "Your device is offline"},
  };
  ConnectivityBanner banner;
  for (const auto& s : steps) {
    auto shown = banner.note(s.state, start + s.at);
    std::optional<std::string> body;
    if (shown) {
      body = shown->body;
      EXPECT_EQ(shown->title, "Connection unavailable");
    }
    // The streamed seconds name the failing step, as the steps have no names.
    EXPECT_EQ(body, s.body) << s.at.count();
  }
}

// The engine's connectivity view read as the banner's state number.
TEST(ConnectivityBannerTest, TheViewsStatesAsNumbers) {
  using api::ConnectivityState;
  struct Case {
    api::Connectivity view;
    std::uint8_t state;
  };
  // Failure texts and a retry time are filled in where such a state would have them; the expected
  // number follows from `state` alone.
  const std::vector<Case> cases = {
      {{.state = ConnectivityState::Disabled}, 0},
      {{.state = ConnectivityState::Connected}, 3},
      {{.state = ConnectivityState::Reconnecting, .last_failure = "socket closed"}, 2},
      {{.state = ConnectivityState::Offline, .retry_at_ms = 1'700'000'000'000, .last_failure = "connect refused"}, 1},
      // Chats in the view do not move the state.
      {{.state = ConnectivityState::Connected, .chats = {{.chat_id = "c1", .sync_state = api::ChatSyncState::Connecting}}},
       3},
  };
  for (const auto& c : cases) EXPECT_EQ(connectivity_state(c.view), c.state) << static_cast<int>(c.view.state);
}

// The engine's agent-update states read as the banner's entries.
TEST(UpdateBannerTest, TheEnginesStatesAsEntries) {
  using api::HarnessUpdatePhase;
  // The installed version is the same for each agent, so only the latest version and the phase
  // differ between entries.
  auto state = [](proto::HarnessKind kind, std::optional<std::string> latest, HarnessUpdatePhase phase) {
    api::HarnessUpdate s;
    s.harness = kind;
    s.installed_version = "1.0.0";
    s.latest_version = std::move(latest);
    s.phase = phase;
    return s;
  };
  // Codex offers 0.46.0, which is lower than the installed 1.0.0, and still keeps its version and
  // phase: the entries are translated, not judged by comparing versions.
  auto entries = update_entries({state(proto::HarnessKind::ClaudeCode, "2.1.0", HarnessUpdatePhase::Available),
                                 state(proto::HarnessKind::Opencode, std::nullopt, HarnessUpdatePhase::Available),
                                 state(proto::HarnessKind::Codex, "0.46.0", HarnessUpdatePhase::Updated),
                                 state(proto::HarnessKind::Pi, "1.0.0", HarnessUpdatePhase::Current),
                                 state(proto::HarnessKind::Grok, "3.0", HarnessUpdatePhase::WaitingForIdle),
                                 state(proto::HarnessKind::Cursor, "3.0", HarnessUpdatePhase::Failed)});
  using P = UpdatePhase;
  // Entries keep the order of the input and a missing version stays missing. Waiting for idle and
  // failed both become `Other`, so the banner cannot tell them apart.
  const std::vector<AgentUpdateEntry> expected = {{"ClaudeCode", "2.1.0", P::Available},
                                                  {"Opencode", std::nullopt, P::Available},
                                                  {"Codex", "0.46.0", P::Updated},
                                                  {"Pi", "1.0.0", P::Current},
                                                  {"Grok", "3.0", P::Other},
                                                  {"Cursor", "3.0", P::Other}};
  // The loop indexes both lists by the length of `expected`, so a different size has to end the
  // test first.
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].kind, expected[i].kind) << i;
    EXPECT_EQ(entries[i].version, expected[i].version) << i;
    EXPECT_EQ(entries[i].phase, expected[i].phase) << i;
  }
}

// One banner object is scanned again and again, and each result depends on the offers it has
// already announced. The order of the scans is therefore part of the test.
TEST(UpdateBannerTest, EachOfferIsAnnouncedOnce) {
  UpdateBanner banner("run-1");
  using P = UpdatePhase;
  // Two new offers in one scan share one banner, with the count in the title and the plural in the
  // body.
  auto two = banner.scan({{"Codex", "1.2", P::Available}, {"ClaudeCode", std::nullopt, P::Available}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->title, "2 agent updates available");
  EXPECT_EQ(two->body, "Coding agent updates are ready");
  EXPECT_EQ(two->tag, "__tessarin_agent_updates__");
  EXPECT_FALSE(banner.scan({{"Codex", "1.2", P::Available}, {"ClaudeCode", std::nullopt, P::Available}}));
  // A versionless offer comes back after the agent went current; a
  // versioned one never does.
  EXPECT_FALSE(banner.scan({{"Codex", "1.2", P::Current}, {"ClaudeCode", std::nullopt, P::Current}}));
  // The scan is the same as the first, but the title counts one: Codex 1.2 is remembered through
  // its current phase, while the Claude Code offer without a version counts as new.
  auto one = banner.scan({{"Codex", "1.2", P::Available}, {"ClaudeCode", std::nullopt, P::Available}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "1 agent update available");
  EXPECT_EQ(one->body, "A coding agent update is ready");
  // A higher version is a new offer, although 1.2 of the same agent was announced before.
  EXPECT_TRUE(banner.scan({{"Codex", "1.3", P::Available}}));
}

// There are three outcomes: no value suppresses all banners, while true and false let banners
// through with the agent-update ones on or off.
TEST(NotificationPrefsTest, TheFileAndTheFocusDecide) {
  struct Case {
    std::optional<std::string> file;
    bool focused;
    std::optional<bool> agent_updates;  // none: suppressed
  };
  // Without a file the defaults hold: banners on, but only in the background, so focus suppresses
  // them. Only a real `false` switches something off; "no" and 0 are of another type and leave the
  // default. Text that is not JSON, or JSON that is not an object, also falls back to the
  // defaults, as the focused "not json" case shows by being suppressed.
  const std::vector<Case> cases = {
      {std::nullopt, false, true},
      {std::nullopt, true, {}},
      {R"({"notificationsBackgroundOnly": false})", true, true},
      {R"({"notificationsEnabled": "no"})", false, true},
      {R"({"notificationsEnabled": false})", false, {}},
      {R"({"agentUpdateNotifications": 0})", false, true},
      {R"({"agentUpdateNotifications": false})", false, false},
      {"not json", true, {}},
      {"[false]", false, true},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a case without a file cannot find the one written before it.
    test::TempDir dir;
    if (c.file) std::ofstream(dir / "ui-settings.json") << *c.file;
    // Focus comes in through a callback, so the test sets it without any window or focus report.
    auto prefs = load_notification_prefs(dir.path(), [&] { return c.focused; });
    std::optional<bool> got;
    if (prefs) got = prefs->agent_updates;
    EXPECT_EQ(got, c.agent_updates) << c.file.value_or("(none)") << " focused " << c.focused;
  }
}

TEST(ViewportFocus, ReportsCountForFortyFiveSeconds) {
  // An hour after the clock's zero point, which keeps the times subtracted below positive.
  const rt::Instant now{std::chrono::hours(1)};
  EXPECT_FALSE(viewport_focused_recently({}, now));
  // The limit is exclusive: a report 44 seconds old still counts, one of exactly 45 seconds does
  // not. With no reports at all the answer is no.
  EXPECT_TRUE(viewport_focused_recently({{"v1", now - 44s}}, now));
  EXPECT_FALSE(viewport_focused_recently({{"v1", now - 45s}}, now));
  // One fresh report is enough; the stale `v1` at 50 seconds does not outweigh `v2`.
  EXPECT_TRUE(viewport_focused_recently({{"v1", now - 50s}, {"v2", now}}, now));
}

}  // namespace
}  // namespace tessarin::engine::notifications
