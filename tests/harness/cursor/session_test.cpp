// Cursor sessions end to end: the real shim against the fake SDK (a turn,
// a steer, a resume of the same conversation under its lease, a stop and an
// interrupt), and the scripted fake shim for what the real one cannot be
// made to do (junk lines, a fatal frame, a crash, an ignored interrupt, a
// stop that never settles).
#include <sys/file.h>

#include <fcntl.h>

#include "base/bytes/sha256.hpp"
#include "harness/cursor/cursor_test_support.hpp"
#include "harness/cursor/shim_install.hpp"
#include "harness/cursor/state_store.hpp"
#include "support/log_capture.hpp"

namespace tessarin::harness::cursor {
namespace {

namespace ev = doc::event;
using testing::CursorFixture;
using testing::Running;

// Adds nothing to the fixture; a subclass gives these tests a suite name of their own, which
// TEST_F needs.
class CursorSession : public CursorFixture {};

// Expected texts go through HarnessError as well, so the tables compare the full rendered error
// without repeating how a protocol error is worded.
std::string protocol_text(const char* text) { return HarnessError::protocol(text).text(); }

// Three turns for the three messages the test sends: "hi", "more" and "back". Only the first
// reports usage. Its two tool-call updates, for one callId, come out as three events: two toolCall
// and one toolResult.
const char* turn_script = R"({"turns":[
  {"steps":[
    {"update":{"type":"thinking-delta","text":"thinking"}},
    {"update":{"type":"text-delta","text":"Hello"}},
    {"update":{"type":"tool-call-started","callId":"t1","toolCall":{"type":"read","args":{"path":"a.txt"}}}},
    {"update":{"type":"tool-call-completed","callId":"t1","toolCall":{"type":"read","args":{"path":"a.txt"}}}},
    {"update":{"type":"turn-ended","usage":{"inputTokens":7,"outputTokens":3}}}]},
  {"steps":[{"update":{"type":"text-delta","text":"second"}}]},
  {"steps":[{"update":{"type":"text-delta","text":"resumed"}}]}]})";

TEST_F(CursorSession, RealShimTurnsSteersAndResumesUnderTheLease) {
  seed_sdk();
  CursorHarness harness{CursorSettings(environment(), rt::system_clock())};
  const auto env = script(turn_script);
  std::string store;
  // The lambda is called inside the argument, so the closure and the locals it captures by
  // reference outlive the coroutine that run drives. Checks in here are EXPECT with a co_return
  // after them, because ASSERT expands to a plain return, which a coroutine cannot contain.
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi", env));
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    if (!started) co_return;
    auto& r = *started;
    auto events = co_await until_done(r);
    // The order matters beyond this check: the lines below pick events by index, 0 for the start,
    // 3 for the first toolCall and 6 for the usage.
    EXPECT_EQ(types(events), (std::vector<std::string>{"sessionStarted", "reasoningDelta", "textDelta", "toolCall",
                                                       "toolCall", "toolResult", "usage", "done"}));
    const auto& opened = std::get<ev::SessionStarted>(events[0]);
    EXPECT_EQ(opened.session_id, "agent-1");
    EXPECT_EQ(opened.harness, HarnessKind::Cursor);
    EXPECT_EQ(opened.cwd, repo.string());
    // The SDK's tool type "read" arrives translated to the engine's own kind, "readFile", with the
    // path and the call id kept.
    EXPECT_EQ(json::write(events[3]), R"({"type":"toolCall","id":"t1","call":{"kind":"readFile","path":"a.txt"}})");
    // The two counts are the inputTokens and outputTokens of the script's turn-ended update.
    EXPECT_EQ(std::get<ev::Usage>(events[6]), (ev::Usage{7, 3}));
    EXPECT_EQ(done(events).status, doc::DoneStatus::Completed);
    EXPECT_EQ(done(events).session_id, "agent-1");

    // A message after the turn starts the next one; its assistant message
    // id follows from the first's.
    co_await say(r, "more");
    auto next = co_await until_done(r);
    // A later turn opens with steered where the first had sessionStarted. There is no usage event,
    // since the second scripted turn has no turn-ended update.
    EXPECT_EQ(types(next), (std::vector<std::string>{"steered", "textDelta", "done"}));
    EXPECT_EQ(std::get<ev::Steered>(next[0]).assistant_message_id, opened.assistant_message_id);
    // Replacing the inputs drops the sending side. The wait for the end of the stream that follows
    // matters for the resume below: the first session must be over before its conversation can be
    // leased again.
    r.inputs = {};
    EXPECT_FALSE(co_await r.stream->next()) << "closing the input ends an idle session";

    // The same conversation again: resumed from its store, the lease free.
    auto again_request = request("back", env);
    // The id is the one the first session reported in sessionStarted, which is what a caller would
    // have kept.
    again_request.resume = "agent-1";
    auto again = co_await start(harness, std::move(again_request));
    EXPECT_TRUE(again) << (again ? "" : again.error().text());
    if (!again) co_return;
    auto resumed = co_await until_done(*again);
    EXPECT_EQ(std::get<ev::SessionStarted>(resumed[0]).session_id, "agent-1");
    again->inputs = {};
    (void)co_await again->stream->next();
  }());
  // The shim was written once, named by its content.
  EXPECT_TRUE(std::filesystem::exists(adapters / "@cursor__sdk/1.0.32" /
                         ("tessarin-cursor-shim-" + bytes::sha256_hex(shim_text()) + ".mjs")));
  // Two sessions ran but only one agent was created; the second session has to show up as a
  // resume. The size checks are ASSERTs because the lines after them index into the lists.
  const auto created = calls("create");
  ASSERT_EQ(created.size(), 1U);
  const auto resumed = calls("resume");
  ASSERT_EQ(resumed.size(), 1U);
  EXPECT_EQ(resumed[0].find("agentId")->as_string(), "agent-1");
  // The store folder given to the SDK at creation must be given again on resume, otherwise the
  // agent would be looked up in a folder that does not hold its conversation.
  const auto first_store = created[0].find("options")->find("local")->find("store")->as_string();
  EXPECT_EQ(resumed[0].find("options")->find("local")->find("store")->as_string(), first_store);
  EXPECT_TRUE(first_store.starts_with((state / "agents").string()));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(first_store) / ".tessarin-owner.lock"));
  const auto sends = calls("send");
  // One send per message in order, "hi", "more", "back", so index 1 is the message that was said
  // while the session was open.
  ASSERT_EQ(sends.size(), 3U);
  EXPECT_EQ(sends[1].find("message")->as_string(), "more");
}

TEST_F(CursorSession, RealShimStopEndsTheTurnAndInterruptEndsTheSession) {
  seed_sdk();
  CursorHarness harness{CursorSettings(environment(), rt::system_clock())};
  // The first turn holds at untilCancel and would not finish by itself, so its end can only come
  // from the stop. The second turn is there to show that the session still answers.
  const auto env = script(R"({"turns":[
    {"steps":[{"update":{"type":"text-delta","text":"long"}},{"untilCancel":true}]},
    {"steps":[{"update":{"type":"text-delta","text":"again"}}]}]})");
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi", env));
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& r = *started;
    (void)co_await r.stream->next();  // sessionStarted
    (void)co_await r.stream->next();  // the first text
    // Cancelled only after the first text was read, so the stop meets a turn that is under way and
    // not one still starting.
    r.cancel.cancel();
    auto stopped = co_await until_done(r);
    EXPECT_EQ(done(stopped).status, doc::DoneStatus::Interrupted);
    // The session stays up for the next message.
    co_await say(r, "next");
    auto events = co_await until_done(r);
    EXPECT_EQ(types(events), (std::vector<std::string>{"steered", "textDelta", "done"}));
    EXPECT_EQ(done(events).status, doc::DoneStatus::Completed);
    r.inputs = {};
    EXPECT_FALSE(co_await r.stream->next());
  }());
  // The log covers both turns: the stop cancelled the first, while the second completed and the
  // closing of the idle session added no further cancel.
  EXPECT_EQ(calls("cancel").size(), 1U);
}

TEST_F(CursorSession, InterruptOfTheRealShimEndsTheReplyAborted) {
  seed_sdk();
  CursorHarness harness{CursorSettings(environment(), rt::system_clock())};
  // The same kind of endless turn as in the stop test, but with no second turn, since the session
  // is not expected to take another message.
  const auto env = script(R"({"turns":[{"steps":[{"update":{"type":"text-delta","text":"long"}},{"untilCancel":true}]}]})");
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi", env));
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& r = *started;
    (void)co_await r.stream->next();
    (void)co_await r.stream->next();
    // Shutdown, not cancel: both end the reply as Interrupted, but after a stop the session takes
    // the next message, while here the stream has to end with the inputs still open.
    r.shutdown.cancel();
    auto events = co_await until_done(r);
    EXPECT_EQ(done(events).status, doc::DoneStatus::Interrupted);
    EXPECT_EQ(done(events).session_id, "agent-1");
    EXPECT_FALSE(co_await r.stream->next()) << "an interrupt ends the session";
  }());
  EXPECT_EQ(calls("cancel").size(), 1U);
}

// The SDK reads the project's instruction files while it makes its agent:
// a plain AGENTS.md judged, it turns into a link to a file outside while
// the agent is made (the fake SDK makes it then), and the run ends with
// the refusal naming it before the first message is sent; left as it was
// judged, the message goes on.
TEST_F(CursorSession, AnInstructionFileChangedWhileTheAgentIsMadeEndsTheRunBeforeItsMessage) {
  seed_sdk();
  CursorHarness harness{CursorSettings(environment(), rt::system_clock())};
  dir.write("outside/secret.md", "Outside 4004.");
  struct Case {
    const char* name;
    std::string script;
    bool refused;
  };
  // A createLinks entry is a pair, the link's target first and then the path in the project that
  // becomes the link.
  const Case cases[] = {
      {"left as judged", R"({"turns":[{"steps":[{"update":{"type":"text-delta","text":"Hello"}}]}]})", false},
      {"linked out while the agent is made",
       R"({"createLinks":[[")" + (dir / "outside/secret.md").string() + R"(","AGENTS.md"]]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh project and an empty call log. Without the log's removal the
    // one send of the first case would still be counted in the second, which expects 0.
    std::filesystem::remove_all(repo);
    dir.write("repo/.git/HEAD", "ref: refs/heads/main\n");
    dir.write("repo/AGENTS.md", "Own rule.");
    std::filesystem::remove(calls_log);
    const auto env = script(c.script);
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto started = co_await start(harness, request("hi", env));
      EXPECT_TRUE(started) << (started ? "" : started.error().text());
      if (!started) co_return;
      auto events = co_await until_done(*started);
      if (c.refused) {
        EXPECT_EQ(done(events).status, doc::DoneStatus::Errored);
        // Only the part naming the file is looked for, so the rest of the refusal may be reworded.
        // value_or keeps a missing error a failed check instead of a read of an empty optional.
        EXPECT_NE(done(events).error.value_or("").find("Cursor reads " + (repo / "AGENTS.md").string() + " itself"),
                  std::string::npos)
            << done(events).error.value_or("");
      } else {
        EXPECT_EQ(done(events).status, doc::DoneStatus::Completed);
      }
      started->inputs = {};
      // Reads the stream to its end in both cases: the closed input ends the session that
      // completed, and the refused one has nothing more to say.
      while (co_await started->stream->next()) {
      }
    }());
    EXPECT_EQ(calls("send").size(), c.refused ? 0U : 1U) << "the SDK is sent the message only where nothing changed";
  }
}

TEST_F(CursorSession, LeaseContentionAcrossProcessesAndWithinOne) {
  seed_sdk();
  harness::testing::JumpingClock clock;
  CursorSettings settings(environment(), clock);
  CursorHarness harness(std::move(settings));
  // A conversation of an older engine: no by-agent marker, a legacy lease.
  const auto legacy = state / "legacy-locks" / (bytes::sha256_hex("old-agent") + ".lock");
  // The folder must be there first: flock creates a missing lock file but not its parent folders.
  std::filesystem::create_directories(legacy.parent_path());
  // Another process holds that lease.
  auto holder = dir.script("bin/hold", "exec flock -x " + legacy.string() + " sleep 30");
  // The child leads a process group of its own, so that killing the negative pid reaches both
  // flock and the sleep it starts. _exit ends a child whose exec failed without running the test
  // program's exit handlers.
  auto pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl(holder.c_str(), holder.c_str(), nullptr);
    ::_exit(127);
  }
  // Until flock holds it: a loaded machine may take seconds to start it.
  bool held = false;
  // Up to 3000 tries 10 ms apart, about 30 seconds. The open has no O_CREAT, so it fails until
  // flock has made the file. A probe that gets the lock itself gives it back by closing the
  // descriptor and tries again; LOCK_NB keeps it from blocking.
  for (int i = 0; i < 3000 && !held; ++i) {
    int fd = ::open(legacy.c_str(), O_RDWR);
    held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (!held) ::usleep(10000);
  }
  // FAIL returns from the test at once, so the holder has to be killed and reaped before it.
  if (!held) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "flock never took the lease";
  }
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto busy_request = request("x", script(R"({"turns":[{"steps":[]}]})"));
    busy_request.resume = "old-agent";
    auto busy = co_await start(harness, std::move(busy_request));
    // A busy lease is reported by start itself, not as an event on a stream, so no session exists
    // to be closed here.
    EXPECT_FALSE(busy);
    if (!busy) EXPECT_EQ(busy.error().text(), HarnessError::protocol(std::string(lease_busy_text)).text());
  }());
  ::kill(-pid, SIGKILL);  // flock and the sleep that inherited the lock
  ::waitpid(pid, nullptr, 0);
  // The sleep is not our child: the lease is free only once the kernel has
  // ended it too, a moment after flock.
  bool freed = false;
  // The opposite probe: now getting the lock is the success. Closing the descriptor releases it
  // again, which leaves the lease free for the sessions below.
  for (int i = 0; i < 3000 && !freed; ++i) {
    int fd = ::open(legacy.c_str(), O_RDWR);
    freed = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (!freed) ::usleep(10000);
  }
  ASSERT_TRUE(freed) << "the killed holder never let the lease go";

  // Within one engine, two sessions of a conversation exclude each other.
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto store = choose_store(state, std::optional<std::string>("old-agent"));
    EXPECT_TRUE(store);
    // With no by-agent marker the choice names only a lease and no store folder. choose_store
    // takes nothing yet; take_lease does.
    EXPECT_FALSE(store->store_dir.has_value());
    auto first = co_await take_lease(*store, clock);
    EXPECT_TRUE(first);
    // Refused because the first lease is still alive in its variable, although both requests come
    // from the same process.
    auto second = co_await take_lease(*store, clock);
    EXPECT_FALSE(second);
    // Assigning an error destroys the lease the result held, and that release is what the third
    // attempt relies on.
    first = harness_fail(HarnessError::message("released"));
    auto third = co_await take_lease(*store, clock);
    EXPECT_TRUE(third) << "a dropped lease frees the conversation";
  }());
}

TEST_F(CursorSession, StoreChoice) {
  // A marker is written under the resumed id, so a case with a marker must also have a resume. The
  // outcome is one word for a good choice, or the whole error text.
  struct Case {
    std::string name;
    std::optional<std::string> resume;
    std::optional<std::string> marker;
    std::string outcome;  // "new", "legacy", "found" or an error text
  };
  // Made before the cases run, because a marker counts only if its folder exists; compare the case
  // that names "nowhere".
  const auto found = state / "agents" / "kept";
  std::filesystem::create_directories(found);
  // The marker for "kept" ends in a newline and still has to give the bare path, while one of only
  // blanks names no folder and is treated like a lost store. The malformed ids have no marker and
  // are refused for their text alone.
  const std::vector<Case> cases = {
      {"no resume: a new folder", std::nullopt, std::nullopt, "new"},
      {"empty id", std::string(""), std::nullopt, protocol_text("Invalid Cursor session id")},
      {"a slash", std::string("a/b"), std::nullopt, protocol_text("Invalid Cursor session id")},
      {"a backslash", std::string("a\\b"), std::nullopt, protocol_text("Invalid Cursor session id")},
      {"dot dot", std::string(".."), std::nullopt, protocol_text("Invalid Cursor session id")},
      {"no marker: the legacy lease", std::string("legacy"), std::nullopt, "legacy"},
      {"a marker naming a folder", std::string("kept"), found.string() + "\n", "found"},
      {"an empty marker", std::string("blank"), std::string("  \n"),
       protocol_text("Cursor conversation storage is missing; restore its state directory before resuming")},
      {"a marker naming nothing", std::string("lost"), (state / "nowhere").string(),
       protocol_text("Cursor conversation storage is missing; restore its state directory before resuming")},
  };
  for (const auto& c : cases) {
    if (c.marker) dir.write("state/by-agent/" + *c.resume, *c.marker);
    auto store = choose_store(state, c.resume);
    std::string outcome;
    // Each result is folded into one string. A new store must be a direct child of the agents
    // folder and hold its own lease; a legacy one is leased by the hash of the id, in
    // legacy-locks. A choice of the right sort with wrong paths becomes a "bad" word, so it fails
    // the comparison and shows which check missed.
    if (!store) outcome = store.error().text();
    else if (store->is_new) outcome = store->store_dir && store->store_dir->parent_path() == state / "agents" &&
                                              store->lease_dir == *store->store_dir && store->lease_file == lease_file_name
                                          ? "new"
                                          : "bad new";
    else if (!store->store_dir) outcome = store->lease_dir == state / "legacy-locks" &&
                                                  store->lease_file == bytes::sha256_hex(*c.resume) + ".lock"
                                              ? "legacy"
                                              : "bad legacy";
    else outcome = *store->store_dir == found && store->lease_dir == found ? "found" : "bad found";
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // A relative state folder is taken from the current folder.
  EXPECT_EQ(state_dir(environment({{"TESSARIN_CURSOR_STATE_DIR", "rel/state"}})), std::filesystem::current_path() / "rel/state");
  // An empty variable counts as unset and gives the default below the home folder, not the current
  // folder.
  EXPECT_EQ(state_dir(environment({{"TESSARIN_CURSOR_STATE_DIR", ""}})), dir / "home/.tessarin/cursor-state");
}

TEST_F(CursorSession, FakeShimFramesOnDemand) {
  struct Case {
    std::string mode;
    std::vector<std::string> types;
    doc::DoneStatus status;
    std::optional<std::string> error;
  };
  // Junk lines must leave the turn to complete, whereas a fatal frame or a crash turns into an
  // errored done. The crash text is compared whole, with exit code 3 and the shim's last words.
  const std::vector<Case> cases = {
      {"garbled", {"sessionStarted", "textDelta", "usage", "done"}, doc::DoneStatus::Completed, std::nullopt},
      {"fatal", {"sessionStarted", "done"}, doc::DoneStatus::Errored, std::string("cursor shim failed")},
      {"exit",
       {"sessionStarted", "done"},
       doc::DoneStatus::Errored,
       std::string("cursor shim exited unexpectedly (exit code 3): boom: the shim fell over")},
  };
  for (const auto& c : cases) {
    CursorHarness harness(fake_shim_settings(c.mode));
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto started = co_await start(harness, request("hi"));
      EXPECT_TRUE(started) << c.mode;
      if (!started) co_return;
      auto events = co_await until_done(*started);
      EXPECT_EQ(types(events), c.types) << c.mode;
      EXPECT_EQ(done(events).status, c.status) << c.mode;
      EXPECT_EQ(done(events).error, c.error) << c.mode;
      // The id is expected on the failed endings too, so that a caller can still tell which
      // conversation broke.
      EXPECT_EQ(done(events).session_id, "fake-agent") << c.mode;
      if (c.mode == "garbled") EXPECT_EQ(std::get<ev::Usage>(events[2]), (ev::Usage{0, 0}));
      // Only the two failures end the stream by themselves. The garbled session is still open and
      // waiting for input, so reading on before its inputs are closed would wait for an event that
      // is not due.
      if (c.mode != "garbled") EXPECT_FALSE(co_await started->stream->next()) << c.mode << ": the session ends";
      started->inputs = {};
    }());
  }
  // An override keeps no conversation store and sends no store folder.
  EXPECT_FALSE(std::filesystem::exists(state));
  const auto first = shim_lines().front();
  EXPECT_NE(first.find(R"("storeDir":null)"), std::string::npos) << first;
}

TEST_F(CursorSession, StopWhileIdleAndStopThatNeverSettles) {
  {
    CursorHarness harness(fake_shim_settings("turns"));
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto started = co_await start(harness, request("hi"));
      EXPECT_TRUE(started);
      if (!started) co_return;
      (void)co_await until_done(*started);
      started->cancel.cancel();
      // With no turn running, the stop is answered by a lone done marked Interrupted.
      auto stopped = co_await until_done(*started);
      EXPECT_EQ(types(stopped), (std::vector<std::string>{"done"}));
      EXPECT_EQ(done(stopped).status, doc::DoneStatus::Interrupted);
      started->inputs = {};
      EXPECT_FALSE(co_await started->stream->next());
    }());
    // The idle stop is settled without the shim: none of the lines it logged may be a stop
    // request.
    for (const auto& line : shim_lines()) EXPECT_EQ(line.find(R"("op":"stop")"), std::string::npos) << line;
  }
  {
    auto settings = fake_shim_settings("deaf");
    // Short waits keep the test quick. They must be set before the settings are moved into the
    // harness.
    settings.timings.stop_grace = std::chrono::milliseconds(300);
    settings.timings.exit_wait = std::chrono::milliseconds(100);
    settings.timings.kill_grace = std::chrono::milliseconds(100);
    CursorHarness harness(std::move(settings));
    auto& logs = tessarin::test::LogCapture::instance();
    // The capture is one shared instance, so lines from earlier tests are cleared for the count of
    // 1 below to belong to this run.
    logs.clear();
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto started = co_await start(harness, request("hi"));
      EXPECT_TRUE(started);
      if (!started) co_return;
      (void)co_await started->stream->next();  // sessionStarted; the turn never ends
      started->cancel.cancel();
      auto events = co_await until_done(*started);
      EXPECT_EQ(done(events).status, doc::DoneStatus::Interrupted);
      EXPECT_FALSE(co_await started->stream->next()) << "the shim is retired";
    }());
    // The message gives whole seconds, so the 300 ms grace set above reads as 0s.
    EXPECT_EQ(logs.lines_with("a stopped turn did not settle within 0s; retiring the shim").size(), 1U);
  }
}

TEST_F(CursorSession, InterruptEscalatesToSigtermThenSigkill) {
  auto settings = fake_shim_settings("deaf");
  settings.timings.exit_wait = std::chrono::milliseconds(200);
  settings.timings.kill_grace = std::chrono::milliseconds(300);
  CursorHarness harness(std::move(settings));
  // Declared outside the coroutine because the elapsed time is checked after the run has finished.
  std::chrono::steady_clock::time_point interrupted_at;
  std::chrono::steady_clock::time_point ended_at;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi"));
    EXPECT_TRUE(started);
    if (!started) co_return;
    (void)co_await started->stream->next();
    // Taken just before the shutdown, so the measured span covers both waits in full: 200 ms until
    // SIGTERM and 300 ms until SIGKILL, at least 500 ms together.
    interrupted_at = std::chrono::steady_clock::now();
    started->shutdown.cancel();
    auto events = co_await until_done(*started);
    ended_at = std::chrono::steady_clock::now();
    EXPECT_EQ(done(events).status, doc::DoneStatus::Interrupted);
  }());
  const auto lines = shim_lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[1], R"({"op":"interrupt"})");
  EXPECT_TRUE(lines[2].starts_with("SIGTERM")) << "the shim ignored the interrupt, then got SIGTERM";
  // SIGTERM after the interrupt grace, SIGKILL (the end) after the kill grace.
  EXPECT_GE(ended_at - interrupted_at, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace tessarin::harness::cursor
