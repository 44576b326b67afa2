// Computer use through the real engine program over a WebSocket client,
// with the fake desktop tool: the switches' preconditions, the desktop tool
// with off-limits reasons, windows, a snapshot then a click on its ref, an
// unknown ref, a batch with a failing step, the watch with the owner, busy,
// the last action and the app preview's frame, and the Linux refusals.
#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/fake_quindesk.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::computer_use {
namespace {

// Runs the engine as a separate process whose desktop tool is a fake with canned answers keyed by
// command line, and talks to it through one client. The calls form a single session in which order
// matters: the switch goes on before the tool may run, a snapshot supplies the ref that the click
// needs, and agent-a's calls make it the owner that keeps agent-b out. A watch opened early is
// read back after those calls. Switching off then releases the owner, and the tool's recorded runs
// are inspected once the engine has stopped.
constexpr std::string_view scenario = R"({"answers": {
  "list-apps": {"ok": true, "data": {"apps": [
    {"name": "Files", "bundle_id": "org.gnome.Nautilus", "pid": 10}, {"name": "xterm", "pid": 11}]}},
  "list-windows": {"ok": true, "data": [{"id": "w1", "pid": 10, "title": "Home"}, {"id": "w2", "pid": 11}]},
  "snapshot --app=Files --interactive-only --compact": {"ok": true, "data": {"children": [{"role": "button", "ref": "@s1:e1"}]}},
  "screenshot --app=Files": {"ok": true, "data": {"data": {"png": [40, 30, 200]}, "width": 40}},
  "click @s1:e1": {"ok": true, "data": {"clicked": true}}
}})";

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

TEST(ComputerUseE2e, SwitchesDesktopToolAndWatch) {
  // Declared before the engine and the client so that it is destroyed after them; the fake tool
  // has to exist for as long as the engine may start it.
  test::FakeQuindesk fake;
  fake.scenario(std::string(scenario));
  apps::testing::EngineHome home;
  auto env = home.env();
  // The fake's variables are laid over those of the home and win where a name occurs in both.
  for (const auto& [name, value] : fake.env()) env[name] = value;
  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  auto& c = *client;
  // Calls, the watch and the stop request all draw from this counter, so no two requests on the
  // connection share an id.
  std::uint64_t id = 1;
  auto call = [&](std::string_view method, std::string_view params) { return c.call(id++, method, params); };
  // Left open on purpose: the lambda below appends the request and the closing brace. Calls made
  // through it therefore all come from agent-a.
  const std::string desktop_params = R"({"caller":"agent-a","request":)";
  auto desktop = [&](std::string_view request) { return call("ComputerUseDesktop", desktop_params + std::string(request) + "}"); };

  EXPECT_EQ(call("ComputerUseStatus", "null"),
            R"({"supported":true,"enabled":false,"owner":null,"busy":false,"lastAction":null,"lastNote":null,)"
            R"("frame":null,"app":null,"personalData":false,"clipboardSecrets":false,"permissions":[]})");
  // With the main switch off, this one is refused and not stored for later.
  EXPECT_EQ(call("SetComputerUsePersonalData", R"({"enabled":true})"),
            R"(err: "Computer Use is off. Ask the user to turn it on in Tessarin (Settings → Computer Use); nothing was captured or sent.")");
  EXPECT_TRUE(call("SetComputerUseClipboardSecrets", R"({"enabled":true})").starts_with(R"(err: "Reading the clipboard)"));
  auto off_call = desktop(R"({"command":"list-apps"})");
  ASSERT_TRUE(off_call.starts_with(R"(err: "Computer Use is off. Ask)")) << off_call << engine.err();
  // The refused call must be stopped inside the engine, before the tool is started at all.
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_EQ(call("SetComputerUseEnabled", "{}"), R"(err: "bad params: missing field `enabled`")");
  EXPECT_NE(call("SetComputerUseEnabled", R"({"enabled":true})").find(R"("enabled":true)"), std::string::npos);

  // Sent without waiting for a reply, as a watch goes on delivering items. Its id is kept to pick
  // those items out later.
  const std::uint64_t watch = id++;
  c.send(watch, "WatchComputerUse", "null");
  // The `tree` of a reply is itself JSON text. The apps lose their pid in it, and xterm gains the
  // reason it is off limits.
  auto apps = json::parse(desktop(R"({"command":"list-apps"})")).value();
  EXPECT_EQ(member(apps, "app")->as_string(), "Desktop");
  EXPECT_EQ(member(apps, "tree")->as_string(),
            R"({"ok":true,"data":{"apps":[{"name":"Files","bundle_id":"org.gnome.Nautilus"},)"
            R"({"name":"xterm","off_limit":"a terminal would run commands outside the agent's sandbox and approvals"}]}})");
  auto windows = json::parse(desktop(R"({"command":"list-windows"})")).value();
  // w2 carries pid 11, which the scenario gives to xterm, and it is left out; w1 with pid 10
  // belongs to Files and stays.
  EXPECT_EQ(member(windows, "tree")->as_string(), R"({"ok":true,"data":[{"id":"w1","pid":10,"title":"Home"}]})");
  // The request names just the app. The flags in the scenario's key are added by the engine, and a
  // different command line would not match that answer.
  auto snap = json::parse(desktop(R"({"command":"snapshot","app":"Files"})")).value();
  EXPECT_EQ(member(snap, "app")->as_string(), "Files");
  EXPECT_EQ(member(snap, "appId")->as_string(), "org.gnome.Nautilus");
  // The click gives a ref and no app, so "Files" and its id in the reply have to be recovered from
  // the snapshot that issued @s1:e1.
  auto click = json::parse(desktop(R"({"command":"click","ref":"@s1:e1"})")).value();
  EXPECT_EQ(json::write(click),
            R"({"app":"Files","appId":"org.gnome.Nautilus","window":null,"action":"click in Files","windowChanged":null,)"
            R"("note":"","tree":"{\"ok\":true,\"data\":{\"clicked\":true}}"})");
  // This ref was in no snapshot of the session, so it is refused with advice and not passed on as
  // a click.
  EXPECT_EQ(desktop(R"({"command":"click","ref":"@zz:e1"})"),
            R"(err: "@zz:e1 isn't from a snapshot you took, or it has expired. Take a new snapshot and use its refs.")");
  // The second step names the window that the list left out. It is refused, the first step's
  // result is kept, and the third is reported as not started, so the whole batch has ok false.
  auto batch = json::parse(desktop(R"({"command":"batch","steps":[{"command":"status"},{"command":"focus-window","window_id":"w2"},{"command":"status"}]})")).value();
  EXPECT_EQ(member(batch, "tree")->as_string(),
            R"({"ok":false,"data":{"steps":[{"command":"status","result":{"ok":true,"data":{}}},)"
            R"({"command":"focus-window","refused":"w2 isn't a window `list-windows` showed you. List windows again."},)"
            R"({"command":"status","not_started":true}]}})");
  // agent-a still owns the session from the calls above, so even a plain status request by another
  // caller is turned away.
  EXPECT_EQ(call("ComputerUseDesktop", R"({"caller":"agent-b","request":{"command":"status"}})"),
            R"(err: "Computer Use is in use by another agent (agent-a). Try again when it is done.")");

  // The watch: the owner while busy, the last action, and the app's picture.
  auto busy = c.item_where(watch, [](const json::Value& s) {
    // The owner can be null, as the first status showed, so its type is tested before it is read
    // as a string.
    return s.find("busy")->as_bool() && s.find("owner")->is_string() && s.find("owner")->as_string() == "agent-a";
  });
  EXPECT_FALSE(busy.is_null());
  auto acted = c.item_where(watch, [](const json::Value& s) {
    const auto* a = s.find("lastAction");
    return a->is_string() && a->as_string() == "click in Files";
  });
  EXPECT_FALSE(acted.is_null());
  // Items without a picture are skipped. The scenario gives the width of 40 beside the picture but
  // a height of 30 only within its png entry.
  auto framed = c.item_where(watch, [](const json::Value& s) { return !s.find("frame")->is_null(); });
  ASSERT_FALSE(framed.is_null());
  const auto& frame = *framed.find("frame");
  EXPECT_EQ(frame.find("kind")->as_string(), "app");
  EXPECT_EQ(frame.find("width")->as_uint(), 40u);
  EXPECT_EQ(frame.find("height")->as_uint(), 30u);
  EXPECT_EQ(framed.find("app")->as_string(), "Files");
  // The picture travels through the watch; a plain status call reports no frame even though one
  // has been sent.
  EXPECT_NE(call("ComputerUseStatus", "null").find(R"("frame":null)"), std::string::npos);

  // No whole-screen mode here.
  EXPECT_EQ(call("ComputerUseScreenshot", R"({"caller":"agent-a"})"),
            R"(err: "There is no whole-screen mode on this platform. Use the desktop tool, which works in one app through its accessibility tree.")");
  // The desktop snapshot does not count as a screenshot, so a click at a point is still premature.
  EXPECT_EQ(call("ComputerUseAction", R"({"caller":"agent-a","action":{"action":"click","x":1,"y":2}})"),
            R"(err: "Take a screenshot first: look at the screen before the first action.")");
  // An unknown field is caught while the parameters are decoded, ahead of the missing screenshot.
  // Just the start of the message is compared.
  EXPECT_TRUE(call("ComputerUseAction", R"({"caller":"agent-a","action":{"action":"click","z":1}})")
                  .starts_with(R"(err: "bad params: unknown field `z`)"));
  EXPECT_EQ(call("ComputerUseApps", "null"), R"(err: "Computer Use is not available on this platform yet.")");

  // Switching off clears the owner; another agent is admitted at once.
  auto off = call("SetComputerUseEnabled", R"({"enabled":false})");
  EXPECT_NE(off.find(R"("owner":null)"), std::string::npos) << off;
  // The reply is not looked at; the next call could not succeed if the switch had stayed off.
  call("SetComputerUseEnabled", R"({"enabled":true})");
  EXPECT_NE(call("ComputerUseDesktop", R"({"caller":"agent-b","request":{"command":"status"}})").find(R"("app":"Desktop")"),
            std::string::npos);
  // The engine stops with computer use on.
  c.send(id++, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(std::chrono::seconds(60))) << "the engine did not stop";
  // Read after the engine has stopped, when it can add no further runs.
  for (const auto& run : fake.runs()) {
    // The tool must see exactly one environment variable, not the environment the engine was
    // started with.
    EXPECT_EQ(run.find("env")->as_object().size(), 1u) << json::write(run);
    // The mode is octal: its home directory is open to the owner and to nobody else.
    EXPECT_EQ(run.find("home_mode")->as_uint(), 0700u);
  }
}

}  // namespace
}  // namespace tessarin::engine::computer_use
