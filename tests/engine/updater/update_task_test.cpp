// The update task on the simulated clock, with the feed, staging,
// activation and the service manager replaced by recording fakes: the
// schedule (20 s, hourly, the back-off, a clock set back, a requested
// check), the published status, the automatic update and its deferral, the
// restart into a newer installed version, and the apply sequence.
#include "engine/updater/updater.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::updater {
namespace {

using namespace std::chrono_literals;

// Runs the updater on simulated time, with fakes that answer from this struct's fields and count
// their calls. A test sets the fields, calls start(), moves the clock and compares the counters.
// `env` and `layout` are read when start() builds the updater, so they must be set before it;
// `feed`, `installed`, `idle` and `stage_time` are read at each call and can change while it runs.
struct UpdateTaskTest : test::SimulatedRuntime {
  // What the fakes answer and what they saw.
  Result<ReleaseInfo> feed = ReleaseInfo{.version = "0.4.0", .files = {}};
  int reads = 0;
  int stagings = 0;
  // Zero lets a staging finish without the clock moving; anything longer keeps it open on
  // simulated time so that others can try to overlap.
  std::chrono::seconds stage_time{0};
  int staging_now = 0;
  // The highest value staging_now has reached; it stays at 1 as long as stagings do not overlap.
  int most_at_once = 0;
  std::vector<std::string> activated;
  std::optional<std::string> installed;
  // The two ways to restart are counted apart: this one through the service manager, hook_restarts
  // through the hook given to mark_restartable().
  int unit_restarts = 0;
  int hook_restarts = 0;
  bool idle = true;
  std::map<std::string, std::string> env;
  InstallLayout layout = ManagedInstall{"/home/u/.tessarin/app"};
  std::shared_ptr<Updater> updater;
  // One capture shared by the whole process, so SetUp clears it to keep an earlier test's lines
  // out of the counts.
  test::LogCapture& logs = test::LogCapture::instance();

  void SetUp() override { logs.clear(); }
  void TearDown() override {
    // The fakes and the idle callback hold `this`, so the task has to end before the fixture's
    // fields are destroyed.
    if (updater) rt::block_on(runtime, updater->stop());
  }

  UpdaterActions fakes() {
    UpdaterActions a;
    a.read_metadata = [this]() -> rt::Awaitable<Result<ReleaseInfo>> {
      ++reads;
      co_return feed;
    };
    a.stage = [this](ReleaseInfo r) -> rt::Awaitable<Result<std::filesystem::path>> {
      ++stagings;
      // Counts itself in before taking the maximum, so two stagings open together would record 2.
      most_at_once = std::max(most_at_once, ++staging_now);
      if (stage_time > 0s) co_await rt::sleep(clock, stage_time);
      --staging_now;
      co_return std::filesystem::path("/home/u/.tessarin/app") / r.version;
    };
    a.activate = [this](std::string v) -> rt::Awaitable<Result<void>> {
      activated.push_back(v);
      co_return Result<void>{};
    };
    a.installed_version = [this]() -> rt::Awaitable<std::optional<std::string>> { co_return installed; };
    a.restart_service_unit = [this]() -> rt::Awaitable<Result<void>> {
      ++unit_restarts;
      co_return Result<void>{};
    };
    return a;
  }
  // Replaces `updater`, so a test that calls it again stops the old one first. run_ready() lets
  // the new task reach its first sleep before the test moves the clock.
  void start() {
    updater = Updater::create(UpdaterConfig{.feed = FeedConfig{.default_base = "https://edge.example",
                                                               .env = env::Environment::from(env),
                                                               .executor = ex,
                                                               .clock = clock},
                                            .layout = layout,
                                            .idle = [this] { return idle; },
                                            .pid = 1},
                              fakes());
    updater->start(ex);
    runtime.run_ready();
  }
  std::string status_json() { return json::write(updater->status()); }
  // A restart hook that counts its runs.
  std::function<std::optional<Error>()> counting_hook() {
    return [this]() -> std::optional<Error> {
      ++hook_restarts;
      return std::nullopt;
    };
  }
  std::size_t logged(std::string_view text) { return logs.lines_with(text).size(); }
  // The restart hook runs on the blocking pool: let it come back.
  void settle_blocking() {
    // Mixes real pauses, in which the pool thread can run the hook, with run_ready(), which takes
    // its result back into the simulated runtime.
    for (int i = 0; i < 200; ++i) {
      runtime.run_ready();
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST_F(UpdateTaskTest, FirstCheckAfterTwentySecondsThenHourly) {
  start();
  EXPECT_EQ(status_json(), R"({"currentVersion":"0.4.0","updateAvailable":false})");
  clock.advance(19s);
  EXPECT_EQ(reads, 0);
  clock.advance(1s);
  EXPECT_EQ(reads, 1);
  // Simulated time stands still between advances, so this is exactly the moment the check was
  // stamped with.
  const auto checked = clock.wall_ms();
  EXPECT_EQ(status_json(), R"({"currentVersion":"0.4.0","latestVersion":"0.4.0","updateAvailable":false,"checkedAt":)" +
                               std::to_string(checked) + "}");
  clock.advance(3599s);
  EXPECT_EQ(reads, 1);
  clock.advance(1s);
  EXPECT_EQ(reads, 2);

  // Every check publishes, also an unchanged value.
  auto watch = updater->watch_status();
  (void)watch.get();
  clock.advance(3600s);
  EXPECT_EQ(reads, 3);
  EXPECT_TRUE(watch.has_changed());
}

TEST_F(UpdateTaskTest, FailuresBackOffAndASuccessClearsTheError) {
  // The context is put in front of the cause, giving "fetching latest.txt: connection refused" in
  // the status below.
  feed = fail(Error("connection refused").context("fetching latest.txt"));
  start();
  clock.advance(20s);
  ASSERT_EQ(reads, 1);
  EXPECT_EQ(status_json(), R"({"currentVersion":"0.4.0","updateAvailable":false,"error":"fetching latest.txt: connection refused"})");
  // The waits after successive failures: 1, 5, 15 and 30 minutes, then 30 again as the ceiling.
  // Each is probed one second early and then on time, so a check that comes too soon fails as
  // well.
  for (auto gap : {60s, 300s, 900s, 1800s, 1800s}) {
    const int before = reads;
    clock.advance(gap - 1s);
    EXPECT_EQ(reads, before) << gap.count();
    clock.advance(1s);
    EXPECT_EQ(reads, before + 1) << gap.count();
  }
  feed = ReleaseInfo{.version = "v0.5.0", .files = {}};
  clock.advance(1800s);
  auto s = updater->status();
  EXPECT_EQ(s.error, std::nullopt);
  // The feed's leading "v" is kept in the status, yet the version still compares as newer than
  // 0.4.0.
  EXPECT_EQ(s.latest_version, "v0.5.0");
  EXPECT_TRUE(s.update_available);
  EXPECT_EQ(logged("update available"), 1u);
  EXPECT_EQ(stagings, 0) << "without TESSARIN_AUTO_UPDATE an update is only reported";
  // After a success the next check is an hour away again, not a back-off step.
  clock.advance(3600s);
  EXPECT_EQ(logged("update available"), 2u) << "reported each hour";
  EXPECT_TRUE(activated.empty());
}

TEST_F(UpdateTaskTest, AClockSetBackOrARequestChecksAtOnce) {
  start();
  clock.advance(20s);
  ASSERT_EQ(reads, 1);
  // The next check was due one hour after the last. With the wall clock two hours back it appears
  // three hours ahead, beyond the one-hour maximum, so the task treats it as due when it next
  // looks, within 60 s.
  clock.set_wall_ms(clock.wall_ms() - 2 * 3600 * 1000);
  clock.advance(60s);
  EXPECT_EQ(reads, 2) << "a next check more than an hour ahead is due";

  clock.advance(1800s);
  EXPECT_EQ(reads, 2);
  updater->request_check();
  runtime.run_ready();
  EXPECT_EQ(reads, 3);
  // The old schedule had 1800 s left at the time of the request and would have read the feed
  // inside this step.
  clock.advance(3599s);
  EXPECT_EQ(reads, 3) << "the schedule restarts from the requested check";
  clock.advance(1s);
  EXPECT_EQ(reads, 4);

  // A request in the middle of a sleep ends it.
  updater->request_check();
  runtime.run_ready();
  EXPECT_EQ(reads, 5);
}

TEST_F(UpdateTaskTest, AutoUpdateOnlyWhenAskedAndManaged) {
  struct Case {
    std::optional<std::string> value;
    bool managed;
    bool applies;
  };
  // Blanks are trimmed and case is ignored; of these values 1, true and yes switch it on, while
  // "on" does not. The last row shows that an unmanaged install is left alone even when asked.
  const Case cases[] = {{std::nullopt, true, false}, {"", true, false},   {"0", true, false},
                        {"on", true, false},         {" YES ", true, true}, {"true", true, true},
                        {"1", true, true},           {"True\t", true, true}, {"yes", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)") + (c.managed ? "" : " unmanaged"));
    // The previous case's updater still uses the shared fields and clock, so it is stopped before
    // they change.
    if (updater) rt::block_on(runtime, updater->stop());
    env.clear();
    if (c.value) env["TESSARIN_AUTO_UPDATE"] = *c.value;
    layout = c.managed ? InstallLayout{ManagedInstall{"/home/u/.tessarin/app"}} : InstallLayout{};
    activated.clear();
    stagings = 0;
    feed = ReleaseInfo{.version = "0.5.0", .files = {}};
    start();
    clock.advance(20s);
    // Staged ahead, then the apply finds it staged.
    EXPECT_EQ(stagings, c.applies ? 2 : 0);
    EXPECT_EQ(activated, c.applies ? std::vector<std::string>{"0.5.0"} : std::vector<std::string>{});
    // Unlike `stagings`, this counter runs on across the cases, so each one compares with its own
    // starting value.
    const int restarts = unit_restarts;
    clock.advance(800ms);
    EXPECT_EQ(unit_restarts, restarts + (c.applies ? 1 : 0)) << "an applied update restarts 800 ms later";
  }
}

TEST_F(UpdateTaskTest, AutoUpdateWaitsForIdleness) {
  env["TESSARIN_AUTO_UPDATE"] = "yes";
  feed = ReleaseInfo{.version = "0.5.0", .files = {}};
  idle = false;
  start();
  clock.advance(20s);
  EXPECT_EQ(stagings, 1) << "staged while busy";
  EXPECT_TRUE(activated.empty());
  // Long enough for the deferred update to be tried again, which must not log the deferral a
  // second time.
  clock.advance(900s);
  EXPECT_EQ(logged("auto-update deferred: sessions or terminals active"), 1u) << "logged once";
  EXPECT_TRUE(activated.empty());
  idle = true;
  clock.advance(300s);
  EXPECT_EQ(activated, std::vector<std::string>{"0.5.0"});
  EXPECT_EQ(logged("auto-update applied; service restarting"), 1u);
  // Activation and restart are separate steps; the restart is still 800 ms away here.
  EXPECT_EQ(unit_restarts, 0);
  clock.advance(800ms);
  EXPECT_EQ(unit_restarts, 1);
}

TEST_F(UpdateTaskTest, RestartsIntoANewerInstalledVersionOnlyWhenRestartable) {
  installed = "0.5.0";
  start();
  // Passes the first check and a full hour, so the newer installed version has had time to be
  // noticed.
  clock.advance(20s + 3600s);
  EXPECT_EQ(unit_restarts, 0) << "not restartable: never restarts itself";

  idle = false;
  updater->mark_restartable(counting_hook());
  runtime.run_ready();
  // Three minutes of looking while busy: no restart, and a single log line for all of it.
  clock.advance(180s);
  EXPECT_EQ(hook_restarts, 0);
  EXPECT_EQ(logged("newer version installed; restart deferred"), 1u) << "the deferral is logged once";
  idle = true;
  clock.advance(60s);
  settle_blocking();
  EXPECT_EQ(hook_restarts, 1) << "restarts within a minute once idle";
  // `installed` still says 0.5.0 and the engine still runs as 0.4.0, so the condition holds
  // throughout the hour; the hook must not run again for a version already restarted into.
  clock.advance(3600s);
  settle_blocking();
  EXPECT_EQ(hook_restarts, 1) << "once per installed version";
  EXPECT_EQ(unit_restarts, 0);
}

TEST_F(UpdateTaskTest, AManualApplyAndTheAutomaticUpdateNeverStageAtOnce) {
  env["TESSARIN_AUTO_UPDATE"] = "1";
  feed = ReleaseInfo{.version = "0.5.0", .files = {}};
  stage_time = 10s;
  start();
  clock.advance(20s);  // the automatic update is staging now
  ASSERT_EQ(staging_now, 1);
  // Qualified because the fixture's own start() hides the base class's function of that name.
  auto manual = SimulatedRuntime::start([this]() { return updater->apply_update(false); });
  auto other = SimulatedRuntime::start([this]() { return updater->apply_update(false); });
  // Four stagings of 10 s one after another take 40 s, so 60 s is enough for both manual applies
  // to finish.
  for (int i = 0; i < 6; ++i) clock.advance(10s);
  ASSERT_TRUE(manual.is_finished());
  ASSERT_TRUE(other.is_finished());
  EXPECT_TRUE(finish(manual));
  EXPECT_TRUE(finish(other));
  EXPECT_EQ(most_at_once, 1) << "staging is serialised within the engine";
  // Two from the automatic update, which stages ahead and again when it applies, plus one for each
  // manual apply.
  EXPECT_EQ(stagings, 4);
}

TEST_F(UpdateTaskTest, ApplyUpdateSequence) {
  layout = InstallLayout{};
  start();
  auto unmanaged = rt::block_on(runtime, updater->apply_update(false));
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().message(), std::string(not_managed_text));
  EXPECT_EQ(reads, 0) << "no request without a managed install";
  rt::block_on(runtime, updater->stop());

  layout = ManagedInstall{"/home/u/.tessarin/app"};
  start();
  // The feed still offers 0.4.0, the version that is running, so there is nothing to apply.
  auto current = rt::block_on(runtime, updater->apply_update(false));
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message(), "already up to date (0.4.0)");

  feed = ReleaseInfo{.version = "0.5.0", .files = {}};
  idle = false;
  // Passing true makes the apply give way to active sessions. Staging comes before the idle check,
  // which is why one staging is counted although the answer is Busy.
  auto busy = rt::block_on(runtime, updater->apply_update(true));
  ASSERT_TRUE(busy);
  EXPECT_TRUE(std::holds_alternative<Busy>(*busy));
  EXPECT_EQ(stagings, 1);
  EXPECT_TRUE(activated.empty()) << "busy activates nothing";

  updater->mark_restartable(counting_hook());
  // Still not idle, but with false the apply goes ahead regardless.
  auto applied = rt::block_on(runtime, updater->apply_update(false));
  ASSERT_TRUE(applied);
  ASSERT_TRUE(std::holds_alternative<Applied>(*applied));
  EXPECT_EQ(std::get<Applied>(*applied).version, "0.5.0");
  EXPECT_EQ(activated, std::vector<std::string>{"0.5.0"});
  clock.advance(799ms);
  EXPECT_EQ(hook_restarts, 0);
  clock.advance(1ms);
  settle_blocking();
  EXPECT_EQ(hook_restarts, 1) << "the hook, not the service manager";
  EXPECT_EQ(unit_restarts, 0);

  // The task then finds 0.5.0 installed, which the apply already restarts
  // into: it does not start a second replacement.
  installed = "0.5.0";
  // Gives the task time to look at the installed version again; the count must stay at the one
  // restart the apply scheduled.
  clock.advance(120s);
  settle_blocking();
  EXPECT_EQ(hook_restarts, 1);
}

}  // namespace
}  // namespace tessarin::engine::updater
