// The desktop commands through their guards against the fake desktop tool:
// for every refusal the tool's log shows that the command itself never ran,
// only the guard's own listing or probe. Also the listings' reshaping, the
// owner's refs and windows, batches, and the tool runs themselves (its
// environment and home folder, hangs, junk, floods, a stop).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <sys/stat.h>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/clock.hpp"
#include "base/text/unicode.hpp"
#include "engine/computer_use/desktop_commands.hpp"
#include "support/fake_quindesk.hpp"

namespace tessarin::engine::computer_use {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Text that does not parse fails the test and gives a default-constructed value. That value is
// then run like any other request, so a second failure may follow from the first.
json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Answers are keyed by the whole command line, joined with spaces. A command without an entry,
// such as `click @s1:e1`, succeeds with empty data. The windows cover four cases: w1 belongs to
// Files by its pid, w2 to xterm, w3 has an unknown pid but its own app_name, and w4 has neither.
// w1 and w2 overlap between 50 and 100 on both axes, which the mouse rows use.
constexpr std::string_view desktop_scenario = R"({"answers": {
  "list-apps": {"ok": true, "data": {"apps": [
    {"name": "Files", "bundle_id": "org.gnome.Nautilus", "pid": 10, "presentation": "regular"},
    {"name": "Files", "bundle_id": "org.gnome.Nautilus", "pid": 13},
    {"name": "xterm", "pid": 11},
    {"name": "Tessarin", "pid": 12}]}},
  "list-windows": {"ok": true, "data": [
    {"id": "w1", "pid": 10, "title": "Home", "bounds": {"x": 0, "y": 0, "width": 100, "height": 100}},
    {"id": "w2", "pid": 11, "title": "bash", "bounds": {"x": 50, "y": 50, "width": 100, "height": 100}},
    {"id": "w3", "pid": 99, "app_name": "Ghost"},
    {"id": "w4", "pid": 98}]},
  "snapshot --app=Files --interactive-only --compact": {"ok": true, "data": {"ref": "@s1:e0", "children": [
    {"role": "button", "ref": "@s1:e1"}, {"role": "text", "ref": "@s1:e2"}]}},
  "get @s1:e2 --property=states": {"ok": true, "data": {"states": ["focused", "secure"]}},
  "get @s1:e1 --property=states": {"ok": true, "data": {"states": ["focused"]}},
  "clipboard-get": {"ok": true, "data": {"text": "hi", "recent": [{"app_name": "KeePassXC"}, {"app_name": "Files"}]}},
  "click @s1:e9": {"ok": false, "error": {"code": "NOT_FOUND"}}
}})";

// Brings up the whole path from a request to the fake tool's log, with the gate on a simulated
// clock. A test can pass the owner's 120 s of silence without waiting, while the tool itself runs
// as a real process.
struct Guards : ::testing::Test {
  test::FakeQuindesk fake;
  rt::SimClock clock;
  std::shared_ptr<ComputerUse> cu;

  Guards() {
    // The last argument makes setenv replace a value that an earlier fixture left in this process,
    // so each test points at its own fake.
    for (const auto& [name, value] : fake.env()) ::setenv(name.c_str(), value.c_str(), 1);
    fake.scenario(std::string(desktop_scenario));
    cu = ComputerUse::create({.backend = nullptr,
                              .tool = DesktopToolLocation{fake.program(), fake.folder() / "home", env::Environment::from_process()},
                              .clock = clock});
    // The main switch starts off, and with it off the gate would refuse the requests before a
    // guard saw them. It is EXPECT because ASSERT cannot be used in a constructor.
    EXPECT_TRUE(cu->set_enabled(true));
  }

  // The tool's runs, less the preview worker's own screenshots.
  Strings commands() const {
    // The preview worker takes its screenshots outside the request under test, so leaving them in
    // would make exact comparisons of the log unreliable.
    Strings out;
    for (auto& c : fake.commands())
      if (!c.starts_with("screenshot ")) out.push_back(c);
    return out;
  }

  // The default caller makes the requests of a test come from one owner, so refs and windows shown
  // by one request are known to the next. Passing another name brings in a second agent.
  CuResult<DesktopToolResult> run(std::string_view request, const std::string& caller = "agent-a") {
    return run_desktop_tool(*cu, j(request), caller);
  }
  // Runs a request that must be refused; the log of the tool's runs for it.
  Strings refused(std::string_view request, std::string_view text) {
    // Clearing first ties the returned log to this one request, whatever set-up ran before it.
    fake.clear_log();
    auto r = run(request);
    EXPECT_FALSE(r) << request;
    // The text is compared only for a refusal, as a result has no error to read. The log is
    // returned either way, so a command that slipped through shows up there as well.
    if (!r) {
      EXPECT_EQ(r.error().text(), text) << request;
    }
    return commands();
  }
  // The counterpart of refused(): the request must succeed, and the log shows which checks ran
  // before the command and in what order.
  Strings ran(std::string_view request) {
    fake.clear_log();
    auto r = run(request);
    EXPECT_TRUE(r) << request << ": " << (r ? "" : r.error().text());
    return commands();
  }
};

// The rows share one owner and build on the two requests at the top. An empty log means that the
// request itself or what is already remembered was enough to refuse it, and a log with entries
// names the lookups the guard needed first.
TEST_F(Guards, EveryRefusalRunsOnlyTheGuardsOwnListing) {
  // This listing is what makes w1 a known window for the later rows. The tool is asked for its
  // apps first, since windows carry a pid and the rules go by app.
  ASSERT_EQ(ran(R"({"command":"list-windows"})"), (Strings{"list-apps", "list-windows"}));
  // This snapshot gives the owner the refs @s1:e1 and @s1:e2. Without it, the password rows would
  // be refused as unknown refs and would never reach the check of the field's states.
  ASSERT_EQ(ran(R"({"command":"snapshot","app":"Files"})"),
            (Strings{"list-apps", "snapshot --app=Files --interactive-only --compact"}));
  struct Row {
    std::string_view request, text;
    Strings log;
  };
  // Names match without regard to case, so XTERM is refused as xterm. A launch of xterm is refused
  // by its name alone, with no listing. The drag has a known source but an unknown drop end,
  // @s1:e7, which is enough to refuse it. The point (60, 60) lies inside both w1 and w2, and w2
  // belongs to xterm, so the click is refused. The password rows stop at the states query, where
  // @s1:e2 answers "secure".
  const std::vector<Row> rows = {
      {R"({"command":"clipboard-set","text":"x"})",
       "Reading the clipboard and notifications is off. Ask the user to turn on Clipboard and notifications in "
       "Settings → Computer Use; nothing was read or sent.",
       {}},
      {R"({"command":"snapshot","app":"XTERM"})",
       "xterm is off limits to Computer Use: a terminal would run commands outside the agent's sandbox and approvals. "
       "Nothing was sent. Ask the user to do this step themselves, or switch to another app first.",
       {"list-apps"}},
      {R"({"command":"snapshot","app":"Tessarin"})",
       "Tessarin is off limits to Computer Use: agents may not operate Tessarin itself, so they cannot approve their "
       "own requests or change its settings. Nothing was sent. Ask the user to do this step themselves, or switch to "
       "another app first.",
       {"list-apps"}},
      {R"({"command":"snapshot","app":"Nope"})", "Nope isn't running. See `list-apps`, or `launch` it first.", {"list-apps"}},
      {R"({"command":"launch","app":"xterm"})",
       "xterm is off limits to Computer Use: a terminal would run commands outside the agent's sandbox and approvals. "
       "Nothing was sent. Ask the user to do this step themselves, or switch to another app first.",
       {}},
      {R"({"command":"list-windows","app":"xterm"})",
       "xterm is off limits to Computer Use: a terminal would run commands outside the agent's sandbox and approvals. "
       "Nothing was sent. Ask the user to do this step themselves, or switch to another app first.",
       {"list-apps"}},
      {R"({"command":"click","ref":"@zz:e1"})",
       "@zz:e1 isn't from a snapshot you took, or it has expired. Take a new snapshot and use its refs.", {}},
      {R"({"command":"drag","from":"@s1:e1","to":"@s1:e7"})",
       "@s1:e7 isn't from a snapshot you took, or it has expired. Take a new snapshot and use its refs.", {}},
      {R"({"command":"focus-window","window_id":"w2"})",
       "w2 isn't a window `list-windows` showed you. List windows again.", {}},
      {R"({"command":"focus-window","window_id":"w4"})",
       "w4 isn't a window `list-windows` showed you. List windows again.", {}},
      {R"({"command":"press","app":"Files","key":"Super+Tab"})",
       "super+tab is a system shortcut, which leaves the app. Nothing was sent.", {"list-apps"}},
      {R"({"command":"press","window_id":"w1","key":"ctrl+"})",
       "`ctrl+` is not a key or chord. Examples: enter, escape, tab, ctrl+s, alt+f4, shift+tab, ctrl+shift+esc, "
       "win+r, f5, pagedown, a.",
       {}},
      {R"({"command":"mouse-click","x":60,"y":60})",
       "xterm is off limits to Computer Use: a terminal would run commands outside the agent's sandbox and approvals. "
       "Nothing was sent. Ask the user to do this step themselves, or switch to another app first.",
       {"list-apps", "list-windows"}},
      {R"({"command":"type","ref":"@s1:e2","text":"hunter2"})",
       "@s1:e2 is a password field. Agents never read or fill those: ask the user to enter it.",
       {"get @s1:e2 --property=states"}},
      {R"({"command":"get","ref":"@s1:e2","property":"value"})",
       "@s1:e2 is a password field. Agents never read or fill those: ask the user to enter it.",
       {"get @s1:e2 --property=states"}},
  };
  // The row's own log is the second half of the check: the right words with an extra command in
  // the log would still fail.
  for (const auto& row : rows) EXPECT_EQ(refused(row.request, row.text), row.log) << row.request;

  // The guards let the sound forms through to the command itself.
  EXPECT_EQ(ran(R"({"command":"focus-window","window_id":"w1"})"), (Strings{"focus-window --window-id=w1"}));
  // The ref is remembered from the snapshot above, so a click goes out with no lookup before it.
  EXPECT_EQ(ran(R"({"command":"click","ref":"@s1:e1"})"), (Strings{"click @s1:e1"}));
  // Typing first asks for the field's states. @s1:e1 answers only "focused", without "secure", so
  // the text is sent.
  EXPECT_EQ(ran(R"({"command":"type","ref":"@s1:e1","text":"hi"})"),
            (Strings{"get @s1:e1 --property=states", "type @s1:e1 -- hi"}));
  // The point (10, 10) is inside w1, which starts at 0, and outside w2, which starts at 50. Only
  // Files is under the pointer, and the click goes through after the same two listings as in the
  // refused case.
  EXPECT_EQ(ran(R"({"command":"mouse-click","x":10,"y":10})"),
            (Strings{"list-apps", "list-windows", "mouse-click --headed --xy=10,10"}));
  EXPECT_EQ(ran(R"({"command":"press","app":"Files","key":"shift+super+tab"})"),
            (Strings{"list-apps", "press --app=Files -- shift+super+tab"}));

  // Personal data on: notifications still refuse an off-limits app, and the
  // clipboard's listing loses the off-limits entries.
  ASSERT_TRUE(cu->set_personal_data(true));
  // The switch for personal data opens notifications in general but does not lift the limits on
  // single apps. The expected app's name decides it, so the tool is not run at all.
  EXPECT_EQ(refused(R"({"command":"dismiss-notification","index":1,"expected_app":"1Password"})",
                    "1Password is off limits to Computer Use: it holds the user's passwords. Nothing was sent. Ask the "
                    "user to do this step themselves, or switch to another app first."),
            Strings{});
  auto clip = run(R"({"command":"clipboard-get"})");
  ASSERT_TRUE(clip);
  // Only the KeePassXC entry is taken out of `recent`. The Files entry and the clipboard's text
  // come through unchanged.
  EXPECT_EQ(clip->tree, R"({"ok":true,"data":{"text":"hi","recent":[{"app_name":"Files"}]}})");
}

// `press` sends no chord that leaves the app or opens a shell or a run
// prompt, whatever the app, and none that opens an editor's own terminal.
TEST_F(Guards, PressRefusesSystemShortcutsAndAnEditorsTerminal) {
  // Replaces the fixture's scenario, so only Files and the editor Code are running here.
  fake.scenario(R"({"answers": {"list-apps": {"ok": true, "data": {"apps": [
    {"name": "Files", "bundle_id": "org.gnome.Nautilus", "pid": 10},
    {"name": "Code", "bundle_id": "code", "pid": 14}]}}}})");
  // Builds the request by joining text, with no JSON escaping, so an app or a key given here must
  // not hold a quote or a backslash.
  auto press = [](std::string_view app, std::string_view key) {
    return R"({"command":"press","app":")" + std::string(app) + R"(","key":")" + std::string(key) + R"("})";
  };
  // The list mixes upper and lower case on purpose. The refusal quotes the chord in lower case, so
  // "Ctrl+Alt+T" is reported as "ctrl+alt+t". A lone "super" is refused like the chords built on
  // it.
  for (std::string_view chord : {"ctrl+alt+t", "Ctrl+Alt+T", "alt+f2", "super+t", "super+enter", "win+r", "win+x",
                                 "alt+space", "super", "alt+tab", "alt+shift+tab", "super+space", "Ctrl+Shift+Esc",
                                 "ctrl+alt+del"}) {
    const std::string text = std::string(chord);
    // The app is looked up before the chord is judged, so one list-apps appears in the log even
    // though nothing is pressed.
    EXPECT_EQ(refused(press("Files", chord),
                      text::ascii_lower(text) + " is a system shortcut, which leaves the app. Nothing was sent."),
              Strings{"list-apps"});
  }
  // On Linux these chords usually switch to another virtual console. The loop goes through f1 to
  // f12, so a rule that compared only one digit would miss f10 to f12. The refusal has the general
  // wording and not the editor's.
  for (int f = 1; f <= 12; ++f) {
    const std::string chord = "ctrl+alt+f" + std::to_string(f);
    EXPECT_EQ(refused(press("Code", chord), chord + " is a system shortcut, which leaves the app. Nothing was sent."),
              Strings{"list-apps"});
  }
  // These are refused because of the app that would receive them, so the text names Code. The
  // checks after the loop send one of the same chords to Files.
  for (std::string_view chord : {"ctrl+`", "ctrl+shift+`", "ctrl+shift+c"}) {
    EXPECT_EQ(refused(press("Code", chord), std::string(chord) + " opens a terminal in Code, and a terminal would run "
                                                                 "commands outside the agent's sandbox and approvals. "
                                                                 "Nothing was sent."),
              Strings{"list-apps"});
  }
  // The same chords elsewhere, and the editor's other chords, are sent.
  EXPECT_EQ(ran(press("Files", "ctrl+`")), (Strings{"list-apps", "press --app=Files -- ctrl+`"}));
  EXPECT_EQ(ran(press("Code", "ctrl+s")), (Strings{"list-apps", "press --app=Code -- ctrl+s"}));
  // Close to a refused chord but not one itself: ctrl+alt+t is a system shortcut, while plain
  // ctrl+t goes to the editor.
  EXPECT_EQ(ran(press("Code", "ctrl+t")), (Strings{"list-apps", "press --app=Code -- ctrl+t"}));
}

// Follows the listings from the tool's raw answer to what the agent sees, then checks that what
// they left behind is gone once another agent takes over.
TEST_F(Guards, ListingsAreReshapedAndRemembered) {
  auto apps = run(R"({"command":"list-apps"})");
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->app, "Desktop");
  EXPECT_EQ(apps->action, "list-apps");
  // The two Files entries, pids 10 and 13, become one, and the pids are left out. Apps that are
  // off limits stay in the list with the reason, so an agent can see why a request for them would
  // be refused.
  EXPECT_EQ(apps->tree,
            R"({"ok":true,"data":{"apps":[{"name":"Files","bundle_id":"org.gnome.Nautilus","presentation":"regular"},)"
            R"({"name":"xterm","off_limit":"a terminal would run commands outside the agent's sandbox and approvals"},)"
            R"({"name":"Tessarin","off_limit":"agents may not operate Tessarin itself, so they cannot approve their own requests or change its settings"}]}})");
  // The filter ignores case, so "files" finds Files. Only w1 remains, because its pid 10 leads to
  // that app.
  auto windows = run(R"({"command":"list-windows","app":"files"})");
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->tree,
            R"({"ok":true,"data":[{"id":"w1","pid":10,"title":"Home","bounds":{"x":0,"y":0,"width":100,"height":100}}]})");
  auto all = run(R"({"command":"list-windows"})");
  ASSERT_TRUE(all);
  EXPECT_NE(all->tree.find(R"("id":"w3")"), std::string::npos);  // under its own app_name
  // xterm's window is hidden altogether, unlike its entry in the app list. w4 is hidden because
  // neither a pid nor a name tells whose it is.
  EXPECT_EQ(all->tree.find(R"("id":"w2")"), std::string::npos);
  EXPECT_EQ(all->tree.find(R"("id":"w4")"), std::string::npos);
  auto snap = run(R"({"command":"snapshot","app":"Files"})");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->app, "Files");
  // The request gave only the name; the bundle id comes from the app listing.
  EXPECT_EQ(snap->app_id, "org.gnome.Nautilus");
  EXPECT_EQ(snap->action, "snapshot in Files");
  EXPECT_EQ(cu->status().app, "Files");

  // Another agent after the owner's silence starts with nothing remembered.
  clock.advance(120s);
  // The owner's last request was at the same simulated time as the others, so 120 s is exactly
  // enough for agent-b to be let in. The refusal therefore comes from the guard and not from the
  // gate: the takeover has dropped the refs that agent-a collected.
  auto stale = run(R"({"command":"click","ref":"@s1:e1"})", "agent-b");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            "@s1:e1 isn't from a snapshot you took, or it has expired. Take a new snapshot and use its refs.");
  // The window list goes the same way as the refs, although w1 is still on the screen.
  EXPECT_FALSE(run(R"({"command":"focus-window","window_id":"w1"})", "agent-b"));
  // A request that passes the gate and is then refused by a guard still makes its caller the
  // owner.
  EXPECT_EQ(cu->status().owner, "agent-b");
}

// A batch with a refused step is still a result and not an error: `ok` is false inside the answer,
// and each step says how it went.
TEST_F(Guards, BatchReportsEachStep) {
  // Supplies @s1:e1 for the first step. The log is cleared afterwards, so it holds only what the
  // batch ran.
  ASSERT_TRUE(run(R"({"command":"snapshot","app":"Files"})"));
  fake.clear_log();
  // @s1:e9 was not in the snapshot, so step 2 is refused. Without keep_going the batch ends there,
  // and step 3 is listed as not started, so the caller can tell it from a step that failed.
  auto stopped = run(R"({"command":"batch","steps":[{"command":"click","ref":"@s1:e1"},{"command":"click","ref":"@s1:e9"},{"command":"status"}]})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->tree,
            R"({"ok":false,"data":{"steps":[{"command":"click","result":{"ok":true,"data":{}}},)"
            R"({"command":"click","refused":"@s1:e9 isn't from a snapshot you took, or it has expired. Take a new snapshot and use its refs."},)"
            R"({"command":"status","not_started":true}]}})");
  EXPECT_EQ(stopped->app, "Files");
  // The count is of the steps asked for, including the one that never started.
  EXPECT_EQ(stopped->action, "batch of 3");
  // The scenario has an answer for `click @s1:e9`, but the log shows that the tool was never
  // asked.
  EXPECT_EQ(commands(), (Strings{"click @s1:e1"}));
  // With keep_going the refused middle step does not hold back the last one, yet `ok` is still
  // false for the batch as a whole.
  auto going = run(R"({"command":"batch","keep_going":true,"steps":[{"command":"status"},{"command":"click","ref":"@zz:e1"},{"command":"status"}]})");
  ASSERT_TRUE(going);
  EXPECT_TRUE(going->tree.starts_with(R"({"ok":false,)"));
  EXPECT_TRUE(going->tree.ends_with(R"({"command":"status","result":{"ok":true,"data":{}}}]}})")) << going->tree;
  // The two status steps name no app and the click was refused, so the batch is filed under
  // Desktop. The first batch took Files from its click.
  EXPECT_EQ(going->app, "Desktop");

  // An empty list, an object and a missing field get the same words for `steps`. The number 1 is
  // not taken as true for keep_going.
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {R"({"command":"batch","steps":[]})", "`batch` needs `steps`, a list of commands"},
      {R"({"command":"batch","steps":{"command":"status"}})", "`batch` needs `steps`, a list of commands"},
      {R"({"command":"batch"})", "`batch` needs `steps`, a list of commands"},
      {R"({"command":"batch","steps":[{"command":"status"}],"app":"Files"})", "`batch` does not take `app`"},
      {R"({"command":"batch","keep_going":1,"steps":[{"command":"status"}]})", "`keep_going` is true or false, not 1"},
  };
  for (const auto& [request, text] : malformed) {
    auto r = run(request);
    ASSERT_FALSE(r) << request;
    EXPECT_EQ(r.error().text(), text);
  }
  std::string many = R"({"command":"batch","steps":[)";
  // Makes 33 steps, one over the limit, with a comma before each step but the first. The steps are
  // sound in themselves, so only their number can be the reason for the refusal.
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"command":"status"})";
  EXPECT_EQ(run(many + "]}").error().text(), "`batch` takes at most 32 steps");
}

// An unknown command is refused before the gate is reached. An agent that sends nonsense therefore
// neither becomes the owner nor leaves a note in the status.
TEST_F(Guards, RefusalsBeforeTheGateLeaveTheDesktopUnclaimed) {
  auto r = run(R"({"command":"explode"})", "agent-x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(cu->status().owner);
  EXPECT_FALSE(cu->status().last_note);
  // This instance was never switched on either, yet the answer is about the missing tool. Asking
  // the user to turn on the switch would not help here.
  auto missing = ComputerUse::create({.backend = nullptr, .tool = std::nullopt, .clock = clock});
  auto none = run_desktop_tool(*missing, j(R"({"command":"status"})"), "a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), tool_missing_text);
}

// Runs the tool directly, without the gate or the guards, to check the process handling alone: its
// environment, its home, its limit and its stop.
struct ToolRuns : ::testing::Test {
  test::FakeQuindesk fake;
  DesktopToolLocation location{fake.program(), fake.folder() / "home", env::Environment::from_process()};
  ToolRuns() {
    for (const auto& [name, value] : fake.env()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("QUINDESK_SECRET_FLAG", "1", 1);
    ::setenv("QUINDESK_HOME", "/elsewhere", 1);
  }
  // The environment belongs to the whole test process, so the two variables are taken out again
  // before the next test.
  ~ToolRuns() override {
    ::unsetenv("QUINDESK_SECRET_FLAG");
    ::unsetenv("QUINDESK_HOME");
  }
};

TEST_F(ToolRuns, TheToolSeesOnlyItsPrivateHome) {
  std::filesystem::create_directories(location.home);
  // Opens the folder to everyone beforehand, so the mode check at the end proves that the run
  // narrows an existing folder and does not only create new ones correctly.
  std::filesystem::permissions(location.home, std::filesystem::perms::all);
  fake.scenario(R"({"answers":{"status":{"ok":false,"error":"no"}}})");
  // The empty last argument means that there is no stop condition, so only the 10 s limit could
  // cut the run short.
  auto answer = spawn_desktop_helper(location, {"status"}, 10s, {});
  ASSERT_TRUE(answer);  // ok false and exit 1 is still the answer
  EXPECT_EQ(json::write(*answer), R"({"ok":false,"error":"no"})");
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The tool gets the home from `location` and not the "/elsewhere" set in the process, and
  // QUINDESK_SECRET_FLAG does not reach it at all.
  EXPECT_EQ(json::write(*runs[0].find("env")), R"({"QUINDESK_HOME":")" + location.home.string() + R"("})");
  // The folder went from open to all users to 0700, where only its owner may read, write or enter
  // it.
  EXPECT_EQ(runs[0].find("home_mode")->as_uint(), 0700u);
}

// Four ways to get no answer, each with its own kind or wording: output that is not a result, too
// much output, a run that does not end, and a program that cannot be started.
TEST_F(ToolRuns, NoAnswerHangsAndStops) {
  fake.scenario(R"({"behaviour":{"junk":"junk","flood":"flood","hang":"hang"}})");
  auto junk = spawn_desktop_helper(location, {"junk"}, 10s, {});
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message.starts_with("quindesk gave no result (")) << junk.error().message;
  auto flood = spawn_desktop_helper(location, {"flood"}, 10s, {});
  ASSERT_FALSE(flood);
  // The flood is cut to 400 characters in the message, so a noisy tool cannot swell the error
  // text.
  EXPECT_EQ(flood.error().message, "quindesk gave no result (0 bytes): " + std::string(400, 'x'));
  const auto start = std::chrono::steady_clock::now();
  auto hung = spawn_desktop_helper(location, {"hang"}, 1s, {});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, DesktopToolError::Kind::TimedOut);
  // Atomic because the stopper thread writes it while the run reads it through the callback.
  std::atomic<bool> stop = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  // The limit of 30 s is far off, so the end has to come from the stop after about 200 ms. The
  // kind is Cancelled, which sets it apart from the TimedOut above.
  auto stopped = spawn_desktop_helper(location, {"hang"}, 30s, [&] { return stop.load(); });
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, DesktopToolError::Kind::Cancelled);
  // `start` was taken before both hanging runs, so this covers the 1 s limit and the 200 ms stop
  // together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto missing = spawn_desktop_helper({fake.folder() / "nope", location.home, env::Environment::from_process()}, {"status"}, 1s, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("could not start ")) << missing.error().message;
}

// The tool answers and exits, but a child it left (as a clipboard owner
// does) keeps its output open for an hour: the answer is taken as the tool
// exits, long before the run's limit. Without an answer the wait ends with
// the limit or the stop. The child is left running.
TEST_F(ToolRuns, AChildLeftHoldingTheOutputEndsWithTheLimitOrTheStop) {
  fake.scenario(R"({"answers":{"copy":{"ok":true,"data":{"copied":1}}},"behaviour":{"copy":"linger","paste":"linger_silent"}})");
  auto start = std::chrono::steady_clock::now();
  auto answer = spawn_desktop_helper(location, {"copy"}, 60s, {});
  // The limit is 60 s and the child lives much longer, so finishing within 10 s shows that the
  // answer was taken without waiting for either.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "no wait for the child's end";
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(json::write(*answer), R"({"ok":true,"data":{"copied":1}})");
  auto runs = fake.lingering();
  ASSERT_EQ(runs.size(), 1u);
  // Signal 0 sends nothing; it only asks whether the process exists. A result of 0 means that the
  // child is still there after the run has returned.
  EXPECT_EQ(::kill(runs[0].child, 0), 0) << "the child the tool left is not the run's to end";

  // No answer: the wait ends with the limit, saying there was none.
  start = std::chrono::steady_clock::now();
  auto silent = spawn_desktop_helper(location, {"paste"}, 2s, {});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().message.starts_with("quindesk gave no result (0 bytes)")) << silent.error().message;
  // The lower bound shows that the run waits out its whole limit even though the tool has already
  // exited, since the open output could still bring an answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Stopped once the tool itself is gone (reaped), while its child holds on.
  auto tool_gone = [&] {
    auto all = fake.lingering();
    // The log counts runs from the start of the test: the copy, the first paste, then this one at
    // index 2. Checking the size first keeps the lookup in range until the third run is logged. A
    // process that has ended but is not yet reaped still answers signal 0, so a nonzero result
    // also means that it was reaped.
    return all.size() == 3 && ::kill(all[2].tool, 0) != 0;
  };
  start = std::chrono::steady_clock::now();
  // The condition itself serves as the stop, so it turns true only in the state under test: tool
  // gone, child still holding the output.
  auto stopped = spawn_desktop_helper(location, {"paste"}, 60s, tool_gone);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, DesktopToolError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Turning the switch off has to reach a tool that is already running. The caller gets the switch's
// own message in place of a plain cancellation.
TEST_F(Guards, SwitchingOffStopsARunningCommand) {
  fake.scenario(R"({"behaviour":{"status":"hang"}})");
  std::thread off([&] {
    std::this_thread::sleep_for(300ms);
    (void)cu->set_enabled(false);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run(R"({"command":"status"})");
  // Joined before the ASSERT, since returning from the test with the thread still joinable would
  // terminate the program.
  off.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Computer Use was turned off during the action; the rest of it was not sent.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The gate is free again after the cut-off run, so it does not stay busy.
  EXPECT_FALSE(cu->status().busy);
}

// The same once the tool has exited without an answer, while a child it
// left still holds its output.
TEST_F(Guards, SwitchingOffEndsTheWaitForAToolsLeftoverChild) {
  fake.scenario(R"({"behaviour":{"status":"linger_silent"}})");
  std::thread off([&] {
    // A bound for the thread's own wait: if the tool never shows up in the log, the switch is
    // still turned off after 20 s and the test ends with a failure and not a hang.
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto gone = [&] {
      auto runs = fake.lingering();
      // The log is empty until the tool has started, so that is checked before the last entry is
      // read. After that, a nonzero result means that the tool has exited and been reaped.
      return !runs.empty() && ::kill(runs.back().tool, 0) != 0;
    };
    while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    (void)cu->set_enabled(false);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run(R"({"command":"status"})");
  off.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Computer Use was turned off during the action; the rest of it was not sent.");
  // Allows for the thread's 20 s at worst, plus 5 s for the run to notice the switch.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_FALSE(cu->status().busy);
}

}  // namespace
}  // namespace tessarin::engine::computer_use
