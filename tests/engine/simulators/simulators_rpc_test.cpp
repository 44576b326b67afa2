// The simulator methods through the real engine program, over a real
// WebSocket client as the window holds it, with the fake hub installed as
// the pinned package and a fake Android SDK: turning simulators on shows
// the hub starting and then ready with devices; open boots an AVD, a
// screenshot returns its PNG; a killed hub is restarted; turning off stops
// it and clears the device fields; stopping the engine leaves no hub.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/engine_process.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/fake_device_hub.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::simulators {
namespace {

using apps::testing::RunningEngine;
using namespace std::chrono_literals;

// Drives the engine from outside through replies, watch items and files on disk. The fixture
// writes a hub directory and a shell-script SDK, names both in the environment and only then
// starts the engine. Tests steer the fake hub through devices.json in hub_dir and read its
// started.jsonl and requests.jsonl there. Calls return their reply as text, while a separate
// client holds the watch, whose items item_until picks out by request id. The long test is one
// chain, in which each stage builds on the state the one before left behind.
void script(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// Lets a comparison fail with readable text where a null pointer would crash: a missing member
// gives "absent", a string comes without quotes, and other values come as JSON, so a boolean
// compares as "false".
std::string text_of(const json::Value* v) {
  if (!v) return "absent";
  return v->is_string() ? v->as_string() : json::write(*v);
}

// Signal 0 delivers nothing and only asks whether the process exists. An ended process that nobody
// has reaped yet still counts, so the answer can stay true for a moment after a stop. Needs a
// positive pid, as kill gives zero and negative numbers a wider meaning.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

struct SimulatorsRpc : ::testing::Test {
  // Must stay the first member: hub_dir and sdk are initialised from its home directory.
  RunningEngine run;
  std::filesystem::path hub_dir = run.home.dir.path() / "hub";
  std::filesystem::path sdk = run.home.dir.path() / "sdk";
  std::uint64_t next = 5000;

  void SetUp() override {
    auto adapters = run.home.dir.path() / "adapters";
    test::install_fake_hub(adapters);
    std::filesystem::create_directories(hub_dir);
    // The temporary stream closes at the end of the statement, so the list is on disk before the
    // engine starts. Pixel_8 is also among the AVD names below, which makes it one device known
    // from two sources.
    std::ofstream(hub_dir / "devices.json")
        << R"({"emulators":[{"id":"emulator-5554","name":"Pixel_8","platform":"android","version":"14","booted":true}]})";
    script(sdk / "platform-tools/adb", "exit 0\n");
    script(sdk / "cmdline-tools/latest/bin/avdmanager", "exit 0\n");
    // The first line printed for -list-avds is a log line, not a device, and must not turn up in
    // the list. Any argument other than the two handled here fails.
    script(sdk / "emulator/emulator", R"(case "$1" in
  -list-avds) printf 'INFO    | Storing crashdata\nPixel_8\nTablet_API_34\n' ;;
  -help-camera-front) echo "Use -camera-front emulated for an emulated camera" ;;
  *) exit 1 ;;
esac
)");
    run.env["TESSARIN_ADAPTERS_DIR"] = adapters.string();
    run.env["FAKE_HUB_DIR"] = hub_dir.string();
    run.env["ANDROID_HOME"] = sdk.string();
    run.env["TESSARIN_NO_LOGIN_SHELL"] = "1";
    run.start();
  }
  void TearDown() override {
    if (HasFailure() && run.engine) std::cerr << "engine err:\n" << run.engine->err() << std::endl;
    if (run.client) run.stop();
  }

  // Gives -1 when hub.json does not parse or holds no pid, so a caller has to check the value
  // before sending a signal.
  pid_t hub_pid() {
    auto state = json::parse(apps::testing::slurp(run.home.data / "simulators" / "hub.json"));
    if (!state || !state->find("pid")) return -1;
    return static_cast<pid_t>(state->find("pid")->as_uint());
  }

  // The watch's items until one satisfies `ok`; every item seen goes to `seen`.
  std::optional<json::Value> item_until(test::RpcClient& c, std::uint64_t id,
                                        const std::function<bool(const json::Value&)>& ok,
                                        std::vector<json::Value>* seen = nullptr) {
    // The deadline is looked at only between frames. A read that begins at 39 s and waits its full
    // 20 s ends the search near 59 s, not at 40.
    auto until = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = c.read(20s);
      if (!frame) return std::nullopt;
      const auto* fid = frame->find("id");
      const auto* item = frame->find("item");
      // Other frames on the connection, such as replies without an item or items of another
      // request, are passed over without ending the wait.
      if (!fid || fid->as_uint() != id || !item) continue;
      // Stored before the test, so the matching item is also the last one in `seen`.
      if (seen) seen->push_back(*item);
      if (ok(*item)) return *item;
    }
    return std::nullopt;
  }
};

TEST_F(SimulatorsRpc, OnOpenScreenshotRestartAndOff) {
  auto win = apps::testing::connect_when_ready(*run.engine, run.home);
  ASSERT_TRUE(win);
  const std::uint64_t watch = next++;
  win->send(watch, "WatchSimulators", "null");
  // Any item will do: the first one shows the state at the time of subscribing, before simulators
  // are turned on.
  auto first = item_until(*win, watch, [](const json::Value&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(first->find("hub")), "stopped");
  EXPECT_EQ(json::write(*first->find("settings")), R"({"enabled":false,"agentAccess":false,"onboardingCompleted":false})");

  // While the hub is off, agent and window get the same text. The agent access refusal appears
  // only after enabling, so the off check comes first.
  EXPECT_EQ(run.call("RefreshSimulators", R"({"agent":true})"),
            R"(err: "The device hub is off. Turn it on in the Simulators side pane (Set up simulators).")");
  EXPECT_EQ(run.call("RefreshSimulators", "null"),
            R"(err: "The device hub is off. Turn it on in the Simulators side pane (Set up simulators).")");
  EXPECT_TRUE(run.call("OpenSimulator", R"({"platform":"windows","id":"x"})").starts_with("err: \"bad params: "));

  // Only `enabled` is sent; the reply shows the two settings left out keeping their values.
  auto configured = json::parse(run.call("ConfigureSimulators", R"({"enabled":true})"));
  ASSERT_TRUE(configured);
  EXPECT_EQ(json::write(*configured->find("settings")), R"({"enabled":true,"agentAccess":false,"onboardingCompleted":false})");
  EXPECT_EQ(run.call("RefreshSimulators", R"({"agent":true})"),
            R"(err: "Agent access to simulators is off. Ask the user to allow it in the Simulators side pane (Set up simulators → Agent access).")");

  std::vector<json::Value> seen;
  auto ready = item_until(
      *win, watch,
      [](const json::Value& s) {
        // Ready alone is not enough, since the list may still be filling: the item must also carry
        // an endpoint and both devices. The order of the tests matters, as `simulators` is read
        // only once the first two hold.
        return text_of(s.find("hub")) == "ready" && s.find("endpoint") && s.find("simulators")->as_array().size() == 2;
      },
      &seen);
  ASSERT_TRUE(ready) << (seen.empty() ? "" : json::write(seen.back()));
  bool saw_starting = false;
  // The watch was opened before enabling, so the short starting phase is among the collected items
  // even though the wait was for a later one.
  for (const auto& s : seen) saw_starting |= text_of(s.find("hub")) == "starting";
  EXPECT_TRUE(saw_starting);
  auto endpoint = *ready->find("endpoint");
  EXPECT_TRUE(text_of(endpoint.find("origin")).starts_with("http://127.0.0.1:"));
  auto token = text_of(endpoint.find("token"));
  // The hub reports Pixel_8 and the SDK lists Pixel_8 and Tablet_API_34, yet two devices come out:
  // the running emulator stands for its AVD. An AVD that is not running uses its name as id.
  EXPECT_EQ(json::write(*ready->find("simulators")),
            R"([{"id":"emulator-5554","name":"Pixel_8","platform":"android","version":"14","booted":true,"physical":false},)"
            R"({"id":"Tablet_API_34","name":"Tablet_API_34","platform":"android","version":"Android","booted":false,"physical":false}])");
  ASSERT_EQ(ready->find("platforms")->as_array().size(), 2u);
  EXPECT_EQ(json::write(ready->find("platforms")->as_array()[1]), R"({"platform":"android","available":true})");

  // The token never reaches hub.json or the engine's log.
  EXPECT_EQ(apps::testing::slurp(run.home.data / "simulators" / "hub.json").find(token), std::string::npos);
  EXPECT_EQ(run.engine->err().find(token), std::string::npos);
  auto started = apps::testing::slurp(hub_dir / "started.jsonl");
  // The camera option matches what the SDK's emulator script prints for -help-camera-front.
  EXPECT_NE(started.find(R"("extra":"-camera-front emulated")"), std::string::npos) << started;
  EXPECT_NE(started.find(R"("androidHome":")" + sdk.string()), std::string::npos) << started;

  // Ids match without regard to case, and the message uses the listed spelling.
  EXPECT_EQ(run.call("SimulatorScreenshot", R"({"platform":"android","id":"tablet_api_34"})"),
            R"(err: "Tablet_API_34 is not running. Open it first.")");
  EXPECT_EQ(run.call("OpenSimulator", R"({"platform":"android","id":"Nope"})"),
            R"(err: "No Android simulator named or identified by \"Nope\". List simulators to see what exists.")");
  auto opened = run.call("OpenSimulator", R"({"platform":"android","id":"tablet_api_34","caller":"c1"})");
  // The listed device after the boot, with the hub's values.
  EXPECT_EQ(opened, R"({"id":"emulator-5556","name":"Tablet_API_34","platform":"android","version":"","booted":true,"physical":false})");
  auto shot = json::parse(run.call("SimulatorScreenshot", R"({"platform":"android","id":"emulator-5556"})"));
  ASSERT_TRUE(shot && shot->find("image")) << (shot ? json::write(*shot) : "");
  EXPECT_EQ(text_of(shot->find("image")->find("mimeType")), "image/png");
  auto png = bytes::base64_decode(text_of(shot->find("image")->find("data")));
  ASSERT_TRUE(png);
  // The hex escape ends at P, which is no hex digit, so the literal is the four bytes that open a
  // PNG file.
  EXPECT_EQ(png->substr(0, 4), "\x89PNG");
  EXPECT_EQ(run.call("ShutdownSimulator", R"({"platform":"android","id":"emulator-5556"})"), "{}");
  auto status = json::parse(run.call("SimulatorsStatus", "null"));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::write(*status->find("busy")), "[]");
  EXPECT_FALSE(status->find("agentOpened"));  // the window opened it, not an agent

  // A killed hub shows the restart text, then a new endpoint.
  auto pid = hub_pid();
  // Must stop the test here: kill with -1 would signal every process the user may signal.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  seen.clear();
  auto again = item_until(
      *win, watch,
      [&](const json::Value& s) {
        // The old token is the mark of the killed hub. Without this comparison, a ready item sent
        // before the engine noticed the kill would end the wait too early.
        return text_of(s.find("hub")) == "ready" && s.find("endpoint") && text_of(s.find("endpoint")->find("token")) != token;
      },
      &seen);
  ASSERT_TRUE(again);
  bool saw_restart = false;
  for (const auto& s : seen) saw_restart |= text_of(s.find("detail")) == "The device hub stopped; restarting it\u2026";
  EXPECT_TRUE(saw_restart);

  // Off: the hub stops and the device fields are cleared.
  auto second = hub_pid();
  auto off = json::parse(run.call("ConfigureSimulators", R"({"enabled":false})"));
  ASSERT_TRUE(off);
  EXPECT_EQ(text_of(off->find("hub")), "stopped");
  EXPECT_FALSE(off->find("endpoint"));
  EXPECT_EQ(json::write(*off->find("simulators")), "[]");
  EXPECT_EQ(text_of(off->find("listed")), "false");
  // The reply can arrive before the process is gone, so its end is polled for up to 10 s.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (alive(second) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(second));
  EXPECT_EQ(apps::testing::slurp(run.home.data / "simulators.json"),
            "{\n  \"enabled\": false,\n  \"agentAccess\": false,\n  \"onboardingCompleted\": false\n}");
}

TEST_F(SimulatorsRpc, StoppingTheEngineLeavesNoHubRunning) {
  // The prefix `{"settings":` is exactly 12 characters long; the rest of the reply depends on how
  // far the hub has come.
  ASSERT_EQ(run.call("ConfigureSimulators", R"({"enabled":true,"agentAccess":true})").substr(0, 12), R"({"settings":)");
  // Nothing waits for ready in between, so the refresh itself has to hold its answer until the hub
  // can list devices.
  auto listed = run.call("RefreshSimulators", R"({"agent":true})");
  EXPECT_TRUE(listed.starts_with(R"({"simulators":[{"id":"emulator-5554")")) << listed;
  // Reads the request log anew on each call and counts the boot paths in it, so calls before and
  // after a step show whether that step asked for a boot.
  auto boots = [&] {
    auto requests = apps::testing::slurp(hub_dir / "requests.jsonl");
    std::size_t n = 0;
    for (auto at = requests.find("/api/devices/boot"); at != std::string::npos; at = requests.find("/api/devices/boot", at + 1))
      ++n;
    return n;
  };
  // An emulator that already runs is opened without a boot request.
  auto opened = run.call("OpenSimulator", R"({"platform":"android","id":"Pixel_8","caller":"chat-1","agent":true})");
  EXPECT_TRUE(opened.starts_with(R"({"id":"emulator-5554")")) << opened;
  EXPECT_EQ(boots(), 0u);
  auto status = json::parse(run.call("SimulatorsStatus", "null"));
  ASSERT_TRUE(status && status->find("agentOpened"));
  // Recorded because the open carried the agent flag; the window's open in the test above left no
  // such member.
  EXPECT_EQ(json::write(*status->find("agentOpened")),
            R"({"deviceId":"emulator-5554","platform":"android","caller":"chat-1","seq":1})");
  // A boot refused without a reason: the shorter text, and the device leaves busy.
  std::ofstream(hub_dir / "devices.json")
      << R"({"emulators":[{"id":"missing","name":"Ghost","platform":"android"}]})";
  EXPECT_EQ(run.call("OpenSimulator", R"({"platform":"android","id":"missing"})"), R"(err: "Ghost did not start.")");
  // The count going from 0 to 1 shows that the hub was asked and refused, rather than the engine
  // giving up beforehand.
  EXPECT_EQ(boots(), 1u);
  auto after = json::parse(run.call("SimulatorsStatus", "null"));
  ASSERT_TRUE(after);
  EXPECT_EQ(json::write(*after->find("busy")), "[]");

  auto pid = hub_pid();
  ASSERT_GT(pid, 0);
  // Without this check, a hub that had already died would let the last expectation pass for the
  // wrong reason.
  ASSERT_TRUE(alive(pid));
  run.stop();
  // Not polled, unlike the switch-off above: the hub has to be gone by the time the stop returns.
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace tessarin::engine::simulators
