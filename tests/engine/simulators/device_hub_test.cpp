// The device hub's life against the fake hub program, in this process: one
// hub for concurrent starters on loopback with its own token (never logged,
// never in hub.json), the device list through the hub's API, the failures
// before readiness, the restart after a crash, turning off, the cleanup of
// a hub left behind by an earlier engine, and the install from an npm feed
// under the pinned digest, whose install scripts wait for that digest.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/simulators/simulators.hpp"
#include "support/fake_device_hub.hpp"
#include "support/fake_npm_registry.hpp"
#include "support/log_capture.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::simulators {
namespace {

using namespace std::chrono_literals;

// A missing file reads as an empty string, so callers need no check of their own before parsing or
// searching the text.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A missing file gives no lines. The tests rely on this when they count hub starts: a size of 0
// means that started.jsonl was not written yet.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Signal 0 delivers nothing and just asks whether the pid exists. A child that has ended but was
// not yet waited for still counts as alive, so a false answer also means that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Runs the real service against a fake hub process. The two talk to the test through files in
// hub_dir: the test writes `mode` and devices.json, and the hub records its starts and requests
// there. Members are destroyed in reverse order, so the service goes before the runtime it runs
// on, and the temporary folder goes last.
struct DeviceHub : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  std::filesystem::path adapters = dir.path() / "adapters";
  std::filesystem::path hub_dir = dir.path() / "hub";
  // For the tests that move time themselves; outlives the service and the runtime.
  rt::SimClock sim;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<Simulators> sims;

  void SetUp() override {
    test::LogCapture::instance("debug");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(hub_dir);
    ::setenv("FAKE_HUB_DIR", hub_dir.c_str(), 1);
  }
  // The service is stopped while the runtime still has its threads, so no hub process outlives the
  // test. `sims` is null when a test reset it or when set-up ended before any load.
  void TearDown() override {
    if (sims) rt::block_on(runtime, sims->stop());
    sims.reset();
  }

  // Writes the package and the settings file before the service is created, because load reads
  // them. With `enabled` false no settings file is written, but one from an earlier load in the
  // same test would stay. A test that loads twice stops the first service before the second load.
  void load(bool enabled, bool installed = true, std::string path = "/usr/bin:/bin",
            const rt::Clock* clock = &rt::system_clock(), std::optional<std::string> integrity = "sha512-pinned",
            std::map<std::string, std::string> more_env = {}) {
    if (installed) test::install_fake_hub(adapters);
    if (enabled) std::ofstream(data / "simulators.json") << R"({"enabled":true,"agentAccess":true})";
    std::map<std::string, std::string> vars{{"HOME", dir.path().string()},
                                            {"PATH", path},
                                            {"TESSARIN_ADAPTERS_DIR", adapters.string()},
                                            {"TESSARIN_NO_LOGIN_SHELL", "1"},
                                            {"FAKE_HUB_DIR", hub_dir.string()}};
    // merge adds the keys that are missing and leaves those present alone, so `more_env` can
    // extend the variables above but not replace HOME or PATH.
    vars.merge(more_env);
    sims = Simulators::load({.data_dir = data,
                             .env = env::Environment::from(std::move(vars)),
                             .clock = *clock,
                             .executor = runtime.executor(),
                             .hub_integrity = std::move(integrity)});
  }

  Result<HubEndpoint> ensure() { return rt::block_on(runtime, sims->ensure_device_hub()); }

  // Waits (bounded) until the status satisfies `ok`.
  template <class F>
  bool status_becomes(F ok, std::chrono::seconds limit = 20s) {
    // The limit runs on real time even in tests with the simulated clock, since the hub is a real
    // process whose progress does not depend on that clock.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(sims->snapshot())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Gives -1 when hub.json is absent, cannot be parsed yet or has no pid. Callers must check for a
  // positive value before they signal it: kill with -1 would reach every process the user may
  // signal.
  pid_t hub_pid() {
    auto state = json::parse(slurp(data / "simulators" / "hub.json"));
    if (!state || !state->find("pid")) return -1;
    return static_cast<pid_t>(state->find("pid")->as_uint());
  }
};

TEST_F(DeviceHub, OneHubForConcurrentStartersWithItsTokenKeptOutOfLogAndFile) {
  load(true);
  // The lambda takes the service as a parameter and captures nothing, because a coroutine keeps
  // its parameters in its own frame while captures would stay in the temporary closure. All three
  // starts are spawned before the first join, so they overlap.
  auto joined = rt::block_on(runtime, [](std::shared_ptr<Simulators> s) -> rt::Awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = rt::spawn(ex, s->ensure_device_hub());
    auto b = rt::spawn(ex, s->ensure_device_hub());
    auto c = rt::spawn(ex, s->ensure_device_hub());
    std::vector<std::string> out;
    for (auto* h : {&a, &b, &c}) {
      auto r = co_await h->join();
      // Origin and token go into one string, so a single comparison shows that the starters share
      // both.
      out.push_back(r ? r->origin + " " + r->token : "err: " + r.error().message());
    }
    co_return out;
  }(sims));
  ASSERT_TRUE(joined);
  auto endpoints = *joined;
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0], endpoints[1]);
  EXPECT_EQ(endpoints[0], endpoints[2]);
  ASSERT_TRUE(endpoints[0].starts_with("http://127.0.0.1:")) << endpoints[0];
  auto token = endpoints[0].substr(endpoints[0].find(' ') + 1);
  EXPECT_TRUE(token.starts_with("tok_"));

  auto started = lines_of(hub_dir / "started.jsonl");
  // Each hub process adds a line when it starts, so one line means that the three callers led to
  // one process.
  ASSERT_EQ(started.size(), 1u);
  auto start = json::parse(started[0]);
  ASSERT_TRUE(start);
  auto args = json::write(*start->find("args"));
  auto port = endpoints[0].substr(17, endpoints[0].find(' ') - 17);
  // The arguments are compared as one JSON text, so their order counts as well, and an added or
  // dropped flag fails the test.
  EXPECT_EQ(args, R"([")" + std::string("--port\",\"") + port +
                      R"(","--host","127.0.0.1","--require-token","--hide-sidebar","--hide-boot-device","--platform","android"])");
  EXPECT_EQ(json::write(*start->find("noColor")), R"("1")");
  EXPECT_EQ(json::write(*start->find("forceColor")), R"("0")");

  auto status = sims->snapshot();
  EXPECT_EQ(status.hub, HubState::Ready);
  ASSERT_TRUE(status.endpoint);
  EXPECT_EQ(status.endpoint->token, token);
  EXPECT_FALSE(status.detail);

  auto hub_json = slurp(data / "simulators" / "hub.json");
  // A later engine needs the pid and the entry to find this hub again, and the file holds those
  // without the secret.
  EXPECT_EQ(hub_json.find(token), std::string::npos);
  EXPECT_TRUE(hub_json.starts_with(R"({"pid":)")) << hub_json;
  EXPECT_NE(hub_json.find(R"("entry":")" + (adapters / "expo-device-hub").string()), std::string::npos) << hub_json;
  auto& log = test::LogCapture::instance();
  EXPECT_TRUE(log.lines_with(token).empty());
  EXPECT_FALSE(log.lines_with("device hub started").empty());
  EXPECT_FALSE(log.lines_with("Starting device hub").empty());
}

// A listing can succeed and still carry a complaint: the hub's error entry becomes the status
// warning while its one device is listed.
TEST_F(DeviceHub, ListsDevicesThroughTheHubWithTheToken) {
  std::ofstream(hub_dir / "devices.json")
      << R"({"emulators":[{"id":"emulator-5554","name":"Pixel 8","platform":"android","booted":true}],)"
      << R"("errors":[{"message":"adb is slow"}]})";
  load(true);
  auto listed = rt::block_on(runtime, sims->list_devices());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Pixel 8");
  auto status = sims->snapshot();
  EXPECT_TRUE(status.listed);
  EXPECT_EQ(status.warning, "adb is slow");
  ASSERT_EQ(status.simulators.size(), 1u);
  auto requests = lines_of(hub_dir / "requests.jsonl");
  // The checks in the loop hold trivially if no such request was recorded, so the flag proves that
  // the list call was really seen.
  bool saw_list = false;
  for (const auto& line : requests) {
    auto r = json::parse(line);
    ASSERT_TRUE(r);
    auto url = r->find("url")->as_string();
    // The readiness probe goes out without the token; the device list is the request that carries
    // it.
    if (url == "/readyz") EXPECT_TRUE(r->find("authorization")->is_null());
    if (url == "/api/devices") {
      saw_list = true;
      EXPECT_EQ(r->find("authorization")->as_string(), "Bearer " + status.endpoint->token);
    }
  }
  EXPECT_TRUE(saw_list);
}

// Both modes end the hub process before it is ready, and the caller and the status must give the
// same text. Each round stops and drops its service, so the next one starts from a fresh status.
TEST_F(DeviceHub, FailsBeforeReadinessWithItsText) {
  struct Case {
    std::string mode;
    std::string text;
  };
  const Case cases[] = {
      {"notoken", "the device hub exited before it was ready"},
      {"crash", "the device hub exited before it was ready"},
  };
  for (const auto& c : cases) {
    std::ofstream(hub_dir / "mode") << c.mode;
    load(true);
    auto r = ensure();
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().message(), c.text) << c.mode;
    auto status = sims->snapshot();
    EXPECT_EQ(status.hub, HubState::Failed) << c.mode;
    EXPECT_EQ(status.detail, c.text) << c.mode;
    // A hub that failed to start must not leave a record, since a later engine would take its pid
    // for a hub to clean up.
    EXPECT_FALSE(std::filesystem::exists(data / "simulators" / "hub.json"));
    rt::block_on(runtime, sims->stop());
    sims.reset();
  }
}

// Another program holds the port the hub was given; the hub listens on a
// port of its own and says so. The engine asks the hub only where it says
// it listens: the other listener never hears the token or a request, and
// the devices come from the hub.
TEST_F(DeviceHub, AListenerThatTookTheHubsPortFirstHearsNothing) {
  std::ofstream(hub_dir / "mode") << "taken";
  std::ofstream(hub_dir / "devices.json")
      << R"({"emulators":[{"id":"emulator-5554","name":"Pixel 8","platform":"android","booted":true}]})";
  load(true);
  auto listed = rt::block_on(runtime, sims->list_devices());
  // Checked before the listing itself, so that a request to the wrong listener is reported even
  // when the listing fails too.
  EXPECT_FALSE(std::filesystem::exists(hub_dir / "squatter.jsonl")) << slurp(hub_dir / "squatter.jsonl");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Pixel 8");
  auto status = sims->snapshot();
  ASSERT_TRUE(status.endpoint);
  auto state = json::parse(slurp(data / "simulators" / "hub.json"));
  ASSERT_TRUE(state);
  // The record and the endpoint must name the same port, the one the hub reported, not the one it
  // was given.
  EXPECT_EQ(status.endpoint->origin, "http://127.0.0.1:" + std::to_string(state->find("port")->as_uint()));
}

// Goes through three reasons for having no hub, in the same folders: the setting is off, npm
// cannot be found, and no digest is pinned.
TEST_F(DeviceHub, OffMeansNoHubAndMissingNpmIsSaid) {
  // The package is installed here, so the refusal can come only from the setting.
  load(false);
  auto off = ensure();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), hub_off_text());
  EXPECT_FALSE(std::filesystem::exists(hub_dir / "started.jsonl"));
  rt::block_on(runtime, sims->stop());
  sims.reset();

  // The first part installed the package; without this removal the hub would be found and npm
  // would not be needed.
  std::filesystem::remove_all(adapters);
  // The search path names a folder that is not created, so no npm of the host can be found through
  // it.
  load(true, false, (dir.path() / "empty").string());
  EXPECT_FALSE(sims->snapshot().hub_installed);
  auto no_npm = ensure();
  ASSERT_FALSE(no_npm);
  EXPECT_EQ(no_npm.error().message(),
            "The device hub installs with npm, which was not found. Install Node.js (it includes npm), then try again.");
  EXPECT_EQ(sims->snapshot().hub, HubState::Failed);
  rt::block_on(runtime, sims->stop());
  sims.reset();

  // Without a pinned digest nothing is downloaded, npm or not, and the
  // environment cannot pin one.
  load(true, false, "/usr/bin:/bin", &rt::system_clock(), std::nullopt,
       {{"TESSARIN_DEVICE_HUB_INTEGRITY", "sha512-from-outside"}});
  // The variable set above has a digest, yet the refusal stands, because the pin comes from
  // `hub_integrity`, which is empty here.
  auto unpinned = ensure();
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message(),
            std::string("The device hub can't be installed: this build pins no digest for expo-device-hub@") +
                api::simulators::hub_version +
                ". Build with TESSARIN_DEVICE_HUB_INTEGRITY set to the package's npm integrity (sha512-\u2026).");
  EXPECT_FALSE(std::filesystem::exists(adapters)) << "npm never ran";
}

TEST_F(DeviceHub, AKilledHubIsRestartedAndTurningOffStopsIt) {
  load(true);
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().message();
  auto pid = hub_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waiting for Ready alone could succeed on the status from before the crash was noticed. A
  // restarted hub has a new token, so a different token proves that this is the second one.
  ASSERT_TRUE(status_becomes([&](const SimulatorStatus& s) {
    return s.hub == HubState::Ready && s.endpoint && s.endpoint->token != first->token;
  })) << json::write(sims->snapshot());
  EXPECT_EQ(lines_of(hub_dir / "started.jsonl").size(), 2u);
  EXPECT_FALSE(test::LogCapture::instance().lines_with("device hub exited").empty());
  auto second = hub_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, pid);

  // The status changes at once, while the process may take a moment to end; that is why the status
  // is read directly and the process is polled.
  sims->turn_off();
  auto status = sims->snapshot();
  EXPECT_EQ(status.hub, HubState::Stopped);
  EXPECT_FALSE(status.endpoint);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (alive(second) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(second));
  // Still two starts: the end of a hub that was turned off is not treated as a crash to recover
  // from.
  EXPECT_EQ(lines_of(hub_dir / "started.jsonl").size(), 2u);
}

TEST_F(DeviceHub, ALeftOverHubIsStoppedOnlyWhenItsCommandLineHoldsTheEntry) {
  auto entry = test::install_fake_hub(adapters);
  // After `-c` and its script the next argument becomes the shell's $0, so the marker shows in the
  // command line without any effect. The trailing `true` keeps the shell itself running: with
  // `sleep` as the last command a shell may replace itself with it, and the marker would be gone.
  auto start_stand_in = [](const std::string& marker) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", "sleep 30; true", marker.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  auto stranger = start_stand_in("/somewhere/else.js");
  auto left_over = start_stand_in(entry.string());
  // Gives both children time to reach exec. Until then they still have the command line of the
  // test program, and the marker could not be found in it.
  std::this_thread::sleep_for(100ms);
  auto record = [&](pid_t pid) {
    std::filesystem::create_directories(data / "simulators");
    std::ofstream(data / "simulators" / "hub.json")
        << R"({"pid":)" << pid << R"(,"port":1,"entry":")" << entry.string() << R"("})";
  };
  // The stranger's pid with the hub's entry: what a reused pid looks like.
  record(stranger);
  load(true);
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(alive(stranger));
  // The first service must be finished with hub.json before the test writes its own record there
  // again.
  rt::block_on(runtime, sims->stop());
  sims.reset();

  record(left_over);
  load(true);
  ASSERT_TRUE(ensure());
  int status = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  pid_t reaped = 0;
  while (reaped == 0 && std::chrono::steady_clock::now() < until) {
    reaped = ::waitpid(left_over, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(reaped, left_over);
  // It must have ended through SIGTERM, not by finishing its sleep and not through SIGKILL.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(test::LogCapture::instance().lines_with("stopping a device hub left behind").empty());
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
}  // namespace tessarin::engine::simulators

namespace tessarin::engine::simulators {
namespace {

// Uses the client functions directly, with the endpoint of a running hub, to separate three
// outcomes: a reply that says no, a reply that cannot be read as a result, and a refused token.
TEST_F(DeviceHub, TheClientJudgesRepliesByTheirBodyWhateverTheStatus) {
  std::ofstream(hub_dir / "devices.json")
      << R"({"emulators":[{"id":"my phone/1","name":"Phone","platform":"android","booted":true}]})";
  load(true);
  auto endpoint = ensure();
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  auto act = [&](std::string path, std::string body) {
    HubAction action{*endpoint, std::move(path), *json::parse(body), 15s};
    return rt::block_on(runtime, send_hub_action(sims->http(), std::move(action)));
  };
  // A 500 whose body is a result is a parsed failure, not an "answered" error.
  auto refused = act("/api/devices/shutdown", R"({"platform":"android","id":"nope"})");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(hub_action_error_text(*refused), "no such device");
  auto booted = act("/api/devices/boot", R"({"platform":"android","id":"my phone/1","name":"Phone"})");
  ASSERT_TRUE(booted);
  // The id comes from the hub's reply, not from the "sent" passed beside it.
  EXPECT_EQ(booted_id(*booted, "sent"), "my phone/1");

  // The id holds a space and a slash on purpose. In the query they must arrive as %20 and %2F, as
  // the recorded request shows below.
  auto shot = rt::block_on(runtime, hub_screenshot(sims->http(), *endpoint, SimulatorPlatform::Android, "my phone/1"));
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->status, 200);
  // The first bytes include 0x89, which is not valid UTF-8 on its own, so this also shows that the
  // body arrives as raw bytes.
  EXPECT_EQ(shot->body.substr(0, 4), "\x89PNG");
  EXPECT_NE(slurp(hub_dir / "requests.jsonl").find(R"("url":"/vendor/serve-emu/api/screenshot?device=my%20phone%2F1")"),
            std::string::npos);

  // An HTML error page: the status and at most 499 bytes of the page.
  std::ofstream(hub_dir / "mode") << "garbage";
  // The running hub picks up the new mode without a restart, so the same endpoint now answers with
  // the page.
  auto garbage = act("/api/devices/boot", R"({"platform":"android","id":"x","name":"x"})");
  ASSERT_FALSE(garbage);
  const auto& text = garbage.error().message();
  const std::string head = "The device hub answered 502 Bad Gateway: <html><body>bad gateway";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_TRUE(text.ends_with("\u2026")) << text;
  // The ellipsis takes 3 bytes in UTF-8. With a prefix of 41 bytes the whole text is 41 + 499 + 3
  // = 543 bytes long.
  EXPECT_EQ(text.size(), std::string("The device hub answered 502 Bad Gateway: ").size() + 499 + 3);

  // A wrong token is refused by the hub: the list says so.
  auto wrong = rt::block_on(runtime, list_hub_devices(sims->http(), {endpoint->origin, "wrong"}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "The device hub could not list devices (401 Unauthorized).");
}

}  // namespace
}  // namespace tessarin::engine::simulators

namespace tessarin::engine::simulators {
namespace {

// Quick failures wait 0, 1, 2 s before the next start; a hub that ran for a
// minute restarts at once again; turning off while a restart sleeps stops it.
TEST_F(DeviceHub, RestartsBackOffOnTheSimulatedClock) {
  // Delays between restarts follow `sim`, which moves only when the test advances it, while the
  // hub processes start and end in real time. Each step therefore advances the clock and then
  // waits for, or rules out, a real start.
  load(true, true, "/usr/bin:/bin", &sim);
  ASSERT_TRUE(ensure());
  const std::string restarting = "The device hub stopped; restarting it\u2026";
  auto starts = [&] { return lines_of(hub_dir / "started.jsonl").size(); };
  auto kill_hub = [&] {
    auto pid = hub_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The watcher saw the end: hub.json is gone, or a new hub wrote its own.
    ASSERT_TRUE(status_becomes([&](const SimulatorStatus&) { return hub_pid() != pid; }));
  };
  // Asks for the exact number of starts, so one start too many fails too. It also waits for
  // hub.json, because the next kill_hub reads the pid from it.
  auto ready_after = [&](std::size_t count) {
    return status_becomes([&](const SimulatorStatus& s) {
      return s.hub == HubState::Ready && starts() == count && std::filesystem::exists(data / "simulators" / "hub.json");
    });
  };
  // Allows 300 ms of real time in which a restart that came too early would show, then requires
  // that the count is unchanged and the status still announces the restart.
  auto still = [&](std::size_t count) {
    std::this_thread::sleep_for(300ms);
    auto now = sims->snapshot();
    return starts() == count && now.hub == HubState::Starting && now.detail == restarting;
  };

  kill_hub();  // first quick failure: at once
  ASSERT_TRUE(ready_after(2)) << json::write(sims->snapshot());
  kill_hub();  // then after 1 s
  EXPECT_TRUE(still(2));
  // Stops one millisecond short of the delay: nothing may start at 999 ms, and the hub must start
  // at 1000 ms. The 2 s delay below is split the same way.
  sim.advance(999ms);
  EXPECT_TRUE(still(2));
  sim.advance(1ms);
  ASSERT_TRUE(ready_after(3)) << json::write(sims->snapshot());
  kill_hub();  // then after 2 s
  sim.advance(1999ms);
  EXPECT_TRUE(still(3));
  sim.advance(1ms);
  ASSERT_TRUE(ready_after(4));
  sim.advance(60s);  // a minute of running: the sequence starts from zero
  kill_hub();
  ASSERT_TRUE(ready_after(5));
  // Just one failure since the reset, so this one waits again. A restart at once here would mean
  // that the delays had been dropped, not begun anew.
  kill_hub();
  EXPECT_TRUE(still(5));
  sims->turn_off();
  // Longer than the 1 s delay the pending restart was waiting for, so it would have come due had
  // turning off not cancelled it.
  sim.advance(10s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts(), 5u);
  EXPECT_EQ(sims->snapshot().hub, HubState::Stopped);
}

}  // namespace
}  // namespace tessarin::engine::simulators

namespace tessarin::engine::simulators {
namespace {

// A hub that becomes ready only after simulators were turned off is not
// kept: it is stopped, and the status stays stopped.
TEST_F(DeviceHub, AHubReadyAfterTurningOffIsNotKept) {
  std::ofstream(hub_dir / "mode") << "hang";
  load(true, true, "/usr/bin:/bin", &sim);
  // Spawned instead of awaited, because the hub does not become ready in this mode and the test
  // has to act while the start is still under way.
  auto starting = rt::spawn(runtime.executor(), sims->ensure_device_hub());
  // One start and at least one request mean that the process runs and is being probed, which is
  // the moment the test needs.
  ASSERT_TRUE(status_becomes([&](const SimulatorStatus&) {
    return lines_of(hub_dir / "started.jsonl").size() == 1 && lines_of(hub_dir / "requests.jsonl").size() >= 1;
  }));
  auto start = json::parse(lines_of(hub_dir / "started.jsonl")[0]);
  ASSERT_TRUE(start);
  // Taken from the hub's own start record; hub.json cannot serve here, as the test ends by
  // requiring that it does not exist.
  auto pid = static_cast<pid_t>(start->find("pid")->as_uint());
  // As ConfigureSimulators turns them off: the setting first, then the hub.
  sims->update([](SimulatorStatus& s) { s.settings.enabled = false; });
  sims->turn_off();
  std::filesystem::remove(hub_dir / "mode");
  // The next readiness probe succeeds; the start may be between probes or
  // inside one's time limit, so time moves until it has given up.
  for (int i = 0; i < 3000 && !starting.is_finished(); ++i) {
    // Each round moves the simulated clock by 200 ms and gives the real process 2 ms to answer.
    // The loop allows up to 3000 rounds, that is 600 simulated seconds, and ends as soon as the
    // start has returned.
    sim.advance(200ms);
    std::this_thread::sleep_for(2ms);
  }
  auto result = rt::block_on(runtime, starting.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), hub_off_text());
  // Checked without polling: by the time the start returns its error, the process must be gone
  // already.
  EXPECT_FALSE(alive(pid));
  auto status = sims->snapshot();
  EXPECT_EQ(status.hub, HubState::Stopped);
  EXPECT_FALSE(status.endpoint);
  EXPECT_FALSE(sims->current_hub_endpoint());
  EXPECT_FALSE(std::filesystem::exists(data / "simulators" / "hub.json"));
}

// The hub package from a loopback npm feed, installed by the real npm under
// a digest the test pins in process (the build here pins none).
struct DeviceHubInstall : DeviceHub {
  std::filesystem::path packs = dir.path() / "packs";
  std::unique_ptr<test::FakeNpmRegistry> feed;

  void SetUp() override {
    // Runs first, so the base folders exist even if the checks for npm and node end the set-up
    // early.
    DeviceHub::SetUp();
    NEED_INSTALLED(test::missing_program("npm"));
    NEED_INSTALLED(test::missing_program("node"));
    std::filesystem::create_directories(packs);
    ASSERT_FALSE(test::pack_fake_hub(packs).empty());
    feed = std::make_unique<test::FakeNpmRegistry>(packs);
    ASSERT_EQ(feed->packages(), 1u);
  }
  void TearDown() override { DeviceHub::TearDown(); }
  // Asked of the current feed each time, so it follows the tarball that is being served.
  std::string digest() const { return feed->integrity("expo-device-hub", test::fake_hub_version); }
  // npm runs with the simulators' environment: the feed, no retries.
  void load_from_feed(std::optional<std::string> integrity) {
    // Paired by position with `npm_settings` below: the feed's address, no fetch retries, and the
    // last three switched off. Both arrays must keep the same order and length.
    const std::string values[] = {feed->url(), "0", "false", "false", "false"};
    std::map<std::string, std::string> npm;
    for (std::size_t i = 0; i < std::size(npm_settings); ++i) npm[npm_settings[i]] = values[i];
    load(true, false, "/usr/bin:/bin", &rt::system_clock(), std::move(integrity), std::move(npm));
  }
  static constexpr const char* npm_settings[] = {"npm_config_registry", "npm_config_fetch_retries",
                                                 "npm_config_audit", "npm_config_fund", "npm_config_update_notifier"};
  // Neither the package's folder nor a staging folder of it is there.
  bool nothing_installed() const {
    // With the error code a missing adapters folder gives an empty range instead of an exception,
    // and counts as nothing installed.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(adapters, ec)) {
      const auto name = entry.path().filename().string();
      if (name == "expo-device-hub" || name.starts_with(".tmp-")) return false;
    }
    return true;
  }
  // The hub states (with their texts) that ensure() went through, in order.
  struct Seen {
    HubState hub;
    std::optional<std::string> detail;
    bool installed;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  // Samples the status from a second thread while ensure() blocks this one, and keeps a state only
  // if it differs from the one before. A state shorter than the 1 ms pause can be missed, so tests
  // look for the long ones and for the last.
  std::vector<Seen> ensure_watching(Result<HubEndpoint>& out) {
    std::vector<Seen> seen;
    std::atomic<bool> done{false};
    std::thread look([&] {
      while (!done.load()) {
        auto s = sims->snapshot();
        Seen now{s.hub, s.detail, s.hub_installed};
        if (seen.empty() || seen.back() != now) seen.push_back(std::move(now));
        std::this_thread::sleep_for(1ms);
      }
    });
    out = ensure();
    done.store(true);
    // Until this join the vector belongs to the sampling thread; afterwards it can be used here
    // without a lock. The snapshot that follows makes the last element the final state even if the
    // thread stopped before seeing it.
    look.join();
    auto s = sims->snapshot();
    Seen last{s.hub, s.detail, s.hub_installed};
    if (seen.empty() || seen.back() != last) seen.push_back(std::move(last));
    return seen;
  }
};

TEST_F(DeviceHubInstall, APinnedDigestInstallsTheHubShowingItsProgress) {
  load_from_feed(digest());
  EXPECT_FALSE(sims->snapshot().hub_installed);
  // A result needs some value before the run; this one would show in the failure message if
  // ensure() did not replace it.
  Result<HubEndpoint> r = std::unexpected(Error("not run"));
  const auto seen = ensure_watching(r);
  ASSERT_TRUE(r) << r.error().message();
  const Seen installing{HubState::Installing,
                        std::string("Installing device hub ") + api::simulators::hub_version + "\u2026", false};
  auto at = std::ranges::find(seen, installing);
  ASSERT_NE(at, seen.end()) << "never installing";
  // Then starting, with the package in place, and ready.
  auto starting = std::find_if(at, seen.end(), [](const Seen& s) { return s.hub == HubState::Starting; });
  ASSERT_NE(starting, seen.end());
  EXPECT_TRUE(starting->installed);
  EXPECT_FALSE(starting->detail);
  EXPECT_EQ(seen.back(), (Seen{HubState::Ready, std::nullopt, true}));
  EXPECT_EQ(feed->tarball_requests(), 1u);
  // The marker lies in a folder named by version, inside the package's own folder.
  EXPECT_TRUE(std::filesystem::exists(adapters / "expo-device-hub" / test::fake_hub_version / ".tessarin-install-ok"));
  EXPECT_EQ(lines_of(hub_dir / "started.jsonl").size(), 1u) << "the installed hub ran";

  // A later engine finds it installed and downloads nothing.
  rt::block_on(runtime, sims->stop());
  // The folders and the feed are kept, so the unchanged request count below proves that the
  // installed package was reused.
  load_from_feed(digest());
  EXPECT_TRUE(sims->snapshot().hub_installed);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(feed->tarball_requests(), 1u);
}

// In both cases the download begins and the install must still leave no trace: once the tarball is
// whole but its digest differs, once it breaks off after 200 bytes.
TEST_F(DeviceHubInstall, AnotherDigestOrACutDownloadLeavesNothingInstalled) {
  struct Case {
    std::string name;
    std::optional<std::size_t> cut_after;  // bytes of the tarball sent
    bool wrong_digest;
    std::string error_start;
  };
  const std::string failed = "Installing the device hub failed: ";
  const Case cases[] = {
      {"another digest", std::nullopt, true,
       failed + "adapter install failed: npm install expo-device-hub@" + api::simulators::hub_version +
           " gave a package whose digest (" + digest() + ") is not the pinned one"},
      {"a cut download", 200, false,
       failed + "adapter install failed: npm install of the device hub adapter (expo-device-hub@" +
           api::simulators::hub_version + ") failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // npm's cache too: each case downloads the tarball.
    std::filesystem::remove_all(adapters);
    if (c.cut_after) feed->cut_tarball("expo-device-hub", test::fake_hub_version, *c.cut_after);
    // A SHA-512 digest has 64 bytes, which base64 writes as 86 characters and two equals signs.
    // This one has that form, so it is refused for not matching and not for its shape.
    const std::string other = "sha512-" + std::string(86, 'A') + "==";
    load_from_feed(c.wrong_digest ? other : digest());
    // The feed counts over both cases, so each round compares with its own starting value. A
    // higher count shows that the failure came after a download had been asked for.
    const auto fetched = feed->tarball_requests();
    Result<HubEndpoint> r = std::unexpected(Error("not run"));
    const auto seen = ensure_watching(r);
    EXPECT_GT(feed->tarball_requests(), fetched);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
    EXPECT_EQ(seen.back(), (Seen{HubState::Failed, r.error().message(), false}));
    // No sampled state may report the package as installed, not even for a moment before the
    // failure.
    for (const auto& s : seen) EXPECT_FALSE(s.installed);
    EXPECT_TRUE(nothing_installed());
    EXPECT_FALSE(std::filesystem::exists(hub_dir / "started.jsonl")) << "nothing ran";
    rt::block_on(runtime, sims->stop());
    sims.reset();
  }
  // With the whole package and its digest the same folders take it.
  feed = std::make_unique<test::FakeNpmRegistry>(packs);
  // The new feed knows nothing of the cut, and the failed attempts must have left nothing that
  // stands in the way of a proper install.
  load_from_feed(digest());
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(sims->snapshot().hub_installed);
}

// The package's install scripts run only after its digest was found to be
// the pinned one: a package with another digest runs none of them.
TEST_F(DeviceHubInstall, ItsInstallScriptsRunOnlyUnderThePinnedDigest) {
  // The repacked scripts write their names to this file, so its absence proves that none ran. It
  // lies outside the folders that installs use.
  const auto ran = dir.path() / "scripts-ran";
  std::filesystem::remove_all(packs);
  std::filesystem::create_directories(packs);
  ASSERT_FALSE(test::pack_fake_hub(packs, ran).empty());
  feed = std::make_unique<test::FakeNpmRegistry>(packs);

  load_from_feed("sha512-" + std::string(86, 'A') + "==");
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Installing the device hub failed: adapter install failed: npm install "
                                       "expo-device-hub@" + std::string(api::simulators::hub_version) +
                                           " gave a package whose digest (" + digest() + ") is not the pinned one");
  // The tarball was fetched, so the scripts were at hand and were held back by the digest check.
  EXPECT_EQ(feed->tarball_requests(), 1u);
  EXPECT_FALSE(std::filesystem::exists(ran)) << "an install script ran: " << slurp(ran);
  EXPECT_TRUE(nothing_installed());
  EXPECT_FALSE(std::filesystem::exists(hub_dir / "started.jsonl"));
  rt::block_on(runtime, sims->stop());
  sims.reset();

  load_from_feed(digest());
  auto installed = ensure();
  ASSERT_TRUE(installed) << installed.error().message();
  // Each script ran once, in npm's own order. A run before the check and another after it would
  // leave more lines.
  EXPECT_EQ(lines_of(ran), (std::vector<std::string>{"preinstall", "install", "postinstall"}));
  EXPECT_TRUE(std::filesystem::exists(adapters / "expo-device-hub" / test::fake_hub_version / ".tessarin-install-ok"));
  EXPECT_EQ(lines_of(hub_dir / "started.jsonl").size(), 1u) << "the installed hub ran";
}

}  // namespace
}  // namespace tessarin::engine::simulators
