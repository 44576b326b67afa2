// The desktop tool's command lines: a row per command family, with the
// target, the deadline and the marks the guards read, and the refusals.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "engine/computer_use/desktop_command.hpp"

namespace tessarin::engine::computer_use {
namespace {

using namespace std::chrono_literals;

// Malformed JSON records a failure with the text and returns a default-constructed value, so the
// calling test goes on with that value and may fail again further down. Look at the first failure
// when several show up.
json::Value j(std::string_view text) {
  auto v = json::parse(text);
  // EXPECT rather than ASSERT, because ASSERT_TRUE returns with no value and so does not compile
  // in a function that returns one.
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Puts brackets round each argument, so that a row shows where one ends and the next begins. The
// list type, @s:e1, --, "-rf /" becomes "[type] [@s:e1] [--] [-rf /]", which shows that the text
// stays one argument despite its space. An empty argument shows as [], and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  // The inner parentheses matter: they make "[" + a a std::string first. Without them two
  // character pointers would be added, which does not compile. After the first argument the text
  // is never empty, so the space goes between arguments only.
  for (const auto& a : args) out += (out.empty() ? "" : " ") + ("[" + a + "]");
  return out;
}

// The expected result for one request. The defaults let a row stop early: a row with only a
// request and its arguments also asserts no target, a 45 s deadline and no marks. The fields are
// set by position, so a row that names marks must spell out the target and the deadline too.
struct Built {
  std::string_view request;
  std::string_view args;
  TargetKind target = TargetKind::None;
  // The rows show how the deadline grows with the time the command itself may take. A timeout_ms
  // of 1500 gives 1.5 s + 10 s = 11.5 s, and a wait without a timeout gives 10 s + 10 s = 20 s. A
  // click that waits for a dialog gets 45 s + 10 s = 55 s.
  std::chrono::milliseconds deadline = 45s;
  std::string_view marks = "";  // a: acts, t: touches_text, k: sends_keystrokes, p: takes_pointer, d: personal data
};

// Adds the letters in the fixed order a, t, k, p, d, and the result is compared as plain text, so
// a row must write them in that order: "apd" matches a command that acts, takes the pointer and
// uses personal data, while "pad" would fail. No flags give an empty string.
std::string marks_of(const DesktopCommand& c) {
  std::string m;
  if (c.acts) m += 'a';
  if (c.touches_text) m += 't';
  if (c.sends_keystrokes) m += 'k';
  if (c.takes_pointer) m += 'p';
  if (c.uses_personal_data) m += 'd';
  return m;
}

// Each row is compared in full, arguments and side fields alike, so a new option or a changed
// default shows up in the rows it touches. Target kind None means that the request names no app,
// window or ref for the guards to look up.
TEST(DesktopCommandArgs, EachCommandFamilyBuildsItsArgumentList) {
  // Some rows pin down less obvious rules. Whole numbers may come as text, so " +7 " becomes
  // --max-depth=7. A snapshot asks for interactive elements only, unless `all` is true. Free text
  // follows a bare --, so that "-rf /" is not read as options. The app given to list-windows sets
  // the target but is not passed on to the tool. A double-click takes --headed without being
  // asked, while a click needs `physical`. Reading a ref without a property counts as touching
  // text, and reading its bounds does not.
  const std::vector<Built> rows = {
      {R"({"command":"status"})", "[status]"},
      {R"({"command":"skills"})", "[skills] [list]"},
      {R"({"command":"skills","skill":"find","reference":"roles"})", "[skills] [get] [find] [roles]"},
      {R"({"command":"list-windows","app":"Files"})", "[list-windows]", TargetKind::App},
      {R"({"command":"list-surfaces","app":"Files"})", "[list-surfaces] [--app=Files]", TargetKind::App},
      {R"({"command":"snapshot","app":"Files","skeleton":true,"max_depth":" +7 "})",
       "[snapshot] [--app=Files] [--interactive-only] [--compact] [--skeleton] [--max-depth=7]", TargetKind::App},
      {R"({"command":"snapshot","root":"@s1:e2","all":true,"surface":"menu","timeout_ms":"1500"})",
       "[snapshot] [--root=@s1:e2] [--surface=menu] [--compact] [--timeout-ms=1500]", TargetKind::Ref, 11500ms},
      {R"({"command":"find","window_id":"w1","role":"button","state":["focused","enabled=false"],"first":true,"limit":3})",
       "[find] [--window-id=w1] [--role=button] [--state=focused] [--state=enabled=false] [--first] [--limit=3]",
       TargetKind::Window},
      {R"({"command":"get","ref":"@s1:e2"})", "[get] [@s1:e2]", TargetKind::Ref, 45s, "t"},
      {R"({"command":"get","ref":"@s1:e2","property":"bounds"})", "[get] [@s1:e2] [--property=bounds]", TargetKind::Ref},
      {R"({"command":"screenshot","screen":2})", "[screenshot] [--screen=2]"},
      {R"({"command":"screenshot","app":"Files"})", "[screenshot] [--app=Files]", TargetKind::App},
      {R"({"command":"wait","ms":0})", "[wait] [0]", TargetKind::None, 10s},
      {R"({"command":"wait","ref":"@a:b","predicate":"visible"})",
       "[wait] [--element=@a:b] [--predicate=visible] [--timeout=10000]", TargetKind::Ref, 20s},
      {R"({"command":"wait","app":"Files","event":"window-opened","window_title":"T","window_id":"w9","timeout_ms":500})",
       "[wait] [--event=window-opened] [--window=T] [--window-id=w9] [--app=Files] [--timeout=500]", TargetKind::App,
       10500ms},
      {R"({"command":"wait","app":"Files","text":"Done","count":2})",
       "[wait] [--text=Done] [--count=2] [--app=Files] [--timeout=10000]", TargetKind::App, 20s},
      {R"({"command":"clipboard-get"})", "[clipboard-get]", TargetKind::None, 45s, "d"},
      {R"({"command":"list-notifications","limit":5,"physical":true})", "[list-notifications] [--limit=5] [--headed]",
       TargetKind::None, 45s, "pd"},
      {R"({"command":"click","ref":"@s:e1","physical":true,"wait_for":"dialog:Save"})",
       "[click] [@s:e1] [--headed] [--wait-for=dialog:Save] [--wait-timeout=10000]", TargetKind::Ref, 55s, "ap"},
      {R"({"command":"double-click","ref":"@s:e1"})", "[double-click] [@s:e1] [--headed]", TargetKind::Ref, 45s, "ap"},
      {R"({"command":"clear","ref":"@s:e1"})", "[clear] [@s:e1]", TargetKind::Ref, 45s, "at"},
      {R"({"command":"scroll","ref":"@s:e1","direction":"down","amount":3})",
       "[scroll] [@s:e1] [--direction=down] [--amount=3]", TargetKind::Ref, 45s, "a"},
      {R"({"command":"type","ref":"@s:e1","text":"-rf /"})", "[type] [@s:e1] [--] [-rf /]", TargetKind::Ref, 45s, "atk"},
      {R"({"command":"type","ref":"@s:e1","text":""})", "[type] [@s:e1] [--] []", TargetKind::Ref, 45s, "atk"},
      {R"({"command":"set-value","ref":"@s:e1","value":12})", "[set-value] [@s:e1] [--] [12]", TargetKind::Ref, 45s, "at"},
      {R"({"command":"select","ref":"@s:e1","value":"B"})", "[select] [@s:e1] [--] [B]", TargetKind::Ref, 45s, "a"},
      {R"({"command":"press","app":"Files","key":"ctrl+s"})", "[press] [--app=Files] [--] [ctrl+s]", TargetKind::App,
       45s, "ak"},
      {R"({"command":"launch","app":"org.gnome.Files","activate":true,"timeout_ms":2000})",
       "[launch] [--activate] [--timeout=2000] [--] [org.gnome.Files]", TargetKind::App, 12s, "ap"},
      {R"({"command":"close-app","app":"Files"})", "[close-app] [--] [Files]", TargetKind::App, 45s, "a"},
      {R"({"command":"focus-window","window_id":"w1"})", "[focus-window] [--window-id=w1]", TargetKind::Window, 45s, "ap"},
      {R"({"command":"move-window","app":"Files","x":10,"y":-3.5})", "[move-window] [--app=Files] [--x=10] [--y=-3.5]",
       TargetKind::App, 45s, "a"},
      {R"({"command":"clipboard-set","text":"hi"})", "[clipboard-set] [--] [hi]", TargetKind::None, 45s, "ad"},
      {R"({"command":"dismiss-notification","index":2,"expected_app":"Mail"})",
       "[dismiss-notification] [--headed] [2] [--expected-app=Mail]", TargetKind::None, 45s, "apd"},
      {R"({"command":"notification-action","index":1,"expected_app":"Mail","action":"Reply"})",
       "[notification-action] [--headed] [1] [--expected-app=Mail] [--] [Reply]", TargetKind::None, 45s, "apd"},
      {R"({"command":"hover","x":1,"y":2})", "[hover] [--headed] [--xy=1,2]", TargetKind::None, 45s, "ap"},
      {R"({"command":"drag","from":"@s:e1","to_x":5,"to_y":6,"duration_ms":100})",
       "[drag] [--headed] [--from=@s:e1] [--to-xy=5,6] [--duration=100]", TargetKind::Ref, 45s, "ap"},
      {R"({"command":"mouse-click","x":800,"y":12.5,"button":"right","modifiers":"shift"})",
       "[mouse-click] [--headed] [--xy=800,12.5] [--button=right] [--modifiers=shift]", TargetKind::None, 45s, "ap"},
      {R"({"command":"mouse-wheel","x":10,"y":20.5,"dy":-3})", "[mouse-wheel] [--headed] [--x=10] [--y=20.5] [--dy=-3]",
       TargetKind::None, 45s, "ap"},
  };
  for (const auto& row : rows) {
    auto built = desktop_command_args(j(row.request));
    // ASSERT ends the test at the first refused row, because the checks below read through
    // `built`, which holds no command then.
    ASSERT_TRUE(built) << row.request << ": " << built.error();
    EXPECT_EQ(joined(built->args), row.args) << row.request;
    EXPECT_EQ(built->target.kind, row.target) << row.request;
    // Widening milliseconds to nanoseconds loses nothing, so 11500ms is compared as exactly
    // 11,500,000,000 ns.
    EXPECT_EQ(built->deadline, std::chrono::nanoseconds(row.deadline)) << row.request;
    EXPECT_EQ(marks_of(*built), row.marks) << row.request;
  }
}

// Covers the fields that the argument list alone does not give the guards in usable form: the key
// to judge, the id within the target, the second ref of a drag, the points on the screen and the
// app of a notification command.
TEST(DesktopCommandArgs, WhatTheGuardsReadBesideTheArguments) {
  auto press = desktop_command_args(j(R"({"command":"press","window_id":"w2","key":"super+tab"})"));
  ASSERT_TRUE(press);
  EXPECT_EQ(press->key, "super+tab");
  // The target carries the id as well as the kind, so a guard can look up w2 without taking the
  // argument list apart.
  EXPECT_EQ(press->target, (CommandTarget{TargetKind::Window, "w2"}));
  // With a ref at both ends, the one dragged from is the target and the one dropped on goes to
  // drop_ref, so that both can be checked. Neither end is a coordinate, so there are no points.
  auto drag = desktop_command_args(j(R"({"command":"drag","from":"@s:e1","to":"@s:e2"})"));
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->target, (CommandTarget{TargetKind::Ref, "@s:e1"}));
  EXPECT_EQ(drag->drop_ref, "@s:e2");
  EXPECT_TRUE(drag->points.empty());
  // Here the drag starts at a point and ends on a ref. The only ref becomes the target, although
  // it is the drop end, and drop_ref stays empty. The start is kept as the single point (1, 2).
  auto to_ref = desktop_command_args(j(R"({"command":"drag","from_x":1,"from_y":2,"to":"@s:e2"})"));
  ASSERT_TRUE(to_ref);
  EXPECT_EQ(to_ref->target, (CommandTarget{TargetKind::Ref, "@s:e2"}));
  EXPECT_FALSE(to_ref->drop_ref);
  EXPECT_EQ(to_ref->points, (std::vector<ScreenPoint>{{1, 2}}));
  // A wheel turn needs no dx or dy to be accepted, and its position is still recorded, fraction
  // included.
  auto wheel = desktop_command_args(j(R"({"command":"mouse-wheel","x":10,"y":20.5})"));
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->points, (std::vector<ScreenPoint>{{10, 20.5}}));
  auto moved = desktop_command_args(j(R"({"command":"mouse-move","x":10,"y":20})"));
  ASSERT_TRUE(moved);
  // A bare move is given x and y too, yet reports no point, unlike the wheel above. A guard that
  // goes by the points therefore has nothing to look up for it.
  EXPECT_TRUE(moved->points.empty());
  auto all = desktop_command_args(j(R"({"command":"dismiss-all-notifications","app":"Mail"})"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->app, "Mail");
}

// The texts are compared whole, so a change of wording in the parser must be made here too.
// Nothing is run: each request is refused on its JSON alone.
TEST(DesktopCommandArgs, RefusalsNameTheField) {
  // A field set to null still counts as given: `status` refuses "app":null, and a snapshot by root
  // refuses "window_id":null. Limits are inclusive, so a timeout_ms of 30001 is the first whole
  // number over 30000 to be refused. An option is also refused where it would have no effect, such
  // as `wait_timeout_ms` without something to wait for, or `count` beside `window_title`. Half a
  // point, such as `from_x` without `from_y`, is not accepted as a point.
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"[1]", "the request is an object with a `command`"},
      {R"({})", "needs `command`"},
      {R"({"command":"  "})", "`command` is empty"},
      {R"({"command":"batch","steps":[]})", "`batch` is not a desktop command"},
      {R"({"command":"explode"})", "`explode` is not a desktop command"},
      {R"({"command":"status","app":null})", "`status` does not take `app`"},
      {R"({"command":"snapshot"})",
       "`snapshot` needs `app` or `window_id`: it never falls back to whichever app is focused"},
      {R"({"command":"snapshot","app":"A","window_id":"w"})", "`snapshot` takes `app` or `window_id`, not both"},
      {R"({"command":"snapshot","root":"@s:e1","window_id":null})",
       "`snapshot` with `root` takes no `app` or `window_id`: the ref says where"},
      {R"({"command":"snapshot","app":["A"]})", R"(`app` is a string, not ["A"])"},
      {R"({"command":"click"})", "`click` needs `ref`"},
      {R"({"command":"click","ref":"s:e1"})", "`ref` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `s:e1`"},
      {R"({"command":"click","ref":"@se1"})", "`ref` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `@se1`"},
      {R"({"command":"click","ref":"@s:e 1"})", "`ref` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `@s:e 1`"},
      {R"({"command":"click","ref":"@s:e1","timeout_ms":30001})", "`timeout_ms` is a whole number up to 30000"},
      {R"({"command":"click","ref":"@s:e1","timeout_ms":-1})", "`timeout_ms` is a whole number up to 30000"},
      {R"({"command":"click","ref":"@s:e1","timeout_ms":1.5})", "`timeout_ms` is a whole number up to 30000"},
      {R"({"command":"click","ref":"@s:e1","timeout_ms":"+"})", "`timeout_ms` is a whole number up to 30000"},
      {R"({"command":"click","ref":"@s:e1","physical":"yes"})", R"(`physical` is true or false, not "yes")"},
      {R"({"command":"click","ref":"@s:e1","wait_timeout_ms":5})", "`wait_timeout_ms` needs `wait_for` or `wait_for_gone`"},
      {R"({"command":"find","app":"A","state":[]})",
       "`find` needs at least one of `role`, `name`, `value`, `text`, `description`, `native_id`, `state`"},
      {R"({"command":"find","app":"A","state":[1]})", "`state` is a list of strings"},
      {R"({"command":"get","ref":"@s:e1","property":"colour"})", "`property` is one of text, value, title, bounds, role, states"},
      {R"({"command":"screenshot","screen":1,"window_id":null})", "`screenshot` takes `screen`, or `app` or `window_id`"},
      {R"({"command":"wait"})", "`wait` needs `ms`, `ref`, or `app` with `text`, `window_title`, `menu`, `menu_closed` or `event`"},
      {R"({"command":"wait","ms":5,"timeout_ms":5})", "`wait` does not take `timeout_ms`"},
      {R"({"command":"wait","app":"A","text":"x","menu":true})",
       "`wait` on an app needs one of `text`, `window_title`, `menu`, `menu_closed`, `event`"},
      {R"({"command":"wait","app":"A","menu":true,"menu_closed":true})",
       "`wait` on an app needs one of `text`, `window_title`, `menu`, `menu_closed`, `event`"},
      {R"({"command":"wait","app":"A","window_title":"T","count":2})", "`wait` does not take `count`"},
      {R"({"command":"type","ref":"@s:e1"})", "needs `text`"},
      {R"({"command":"type","ref":"@s:e1","text":{"a":1}})", "needs `text`"},
      {R"({"command":"launch","app":"/usr/bin/xterm"})", "`launch` takes an app's name or bundle id, not a path: `/usr/bin/xterm`"},
      {R"({"command":"launch","app":"~x"})", "`launch` takes an app's name or bundle id, not a path: `~x`"},
      {R"({"command":"launch","app":"-x"})", "`launch` takes an app's name or bundle id, not a path: `-x`"},
      {R"({"command":"skills","skill":"../x"})", "`skill` is a guide's name, not `../x`"},
      {R"({"command":"hover","x":1})", "`hover` needs `ref`, or `x` and `y`"},
      {R"({"command":"hover","ref":"bad"})", "`ref` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `bad`"},
      {R"({"command":"drag","from_x":1,"to":"@s:e1"})", "`drag` needs `from`, a ref, or `from_x` and `from_y`, a point on the screen"},
      {R"({"command":"drag","from":"@s:e1","from_x":1,"to":"@s:e2"})", "`drag` does not take `from_x`"},
      {R"({"command":"mouse-click","x":"1","y":2})", "needs `x`, a number"},
      {R"({"command":"mouse-click","x":1,"y":2,"modifiers":["shift","hyper"]})", "`modifiers` holds shift, meta, cmd, ctrl, alt"},
      {R"({"command":"dismiss-notification","index":0,"expected_app":"Mail"})", "needs `index`, from list-notifications"},
      {R"({"command":"list-notifications","limit":1001})", "`limit` is a whole number up to 1000"},
  };
  // The pair is copied, which is cheap: it holds two views of string literals that outlive the
  // loop.
  for (auto [request, refusal] : rows) {
    auto built = desktop_command_args(j(request));
    // The error may be read only when there is no command, so a request that is accepted by
    // mistake must end the test here.
    ASSERT_FALSE(built) << request;
    EXPECT_EQ(built.error(), refusal) << request;
  }
}

// Steps go through the same checks as single commands, with the step's place put before the
// refusal. One bad step refuses the whole list.
TEST(DesktopBatchSteps, StepsAreNumberedAndScreenshotsRunAlone) {
  json::Array steps;
  steps.push_back(j(R"({"command":"status"})"));
  steps.push_back(j(R"({"command":"click"})"));
  auto refused = desktop_batch_steps(std::move(steps));
  ASSERT_FALSE(refused);
  // Steps count from one. The sound `status` is step 1, so the click without a ref, at index 1 of
  // the array, is reported as step 2.
  EXPECT_EQ(refused.error(), "step 2: `click` needs `ref`");
  json::Array shots;
  shots.push_back(j(R"({"command":"status"})"));
  // On its own this request is well formed, so the refusal below comes from the rule for batches
  // and not from the command's own fields.
  shots.push_back(j(R"({"command":"screenshot","screen":1})"));
  auto alone = desktop_batch_steps(std::move(shots));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "step 2: `screenshot` returns an image, so it runs on its own");
  json::Array nested;
  // A batch inside a batch gets the same words as a batch given to the single-command parser, so
  // batches cannot be nested even when the inner steps are sound.
  nested.push_back(j(R"({"command":"batch","steps":[{"command":"status"}]})"));
  EXPECT_EQ(desktop_batch_steps(std::move(nested)).error(), "step 1: `batch` is not a desktop command");
}

// These texts end up in arguments such as --xy=800,12.5. A whole number has no trailing ".0", and
// a fraction has just the digits needed to read the same double back: 0.1 stays "0.1", although
// the stored value is slightly larger.
TEST(NumberText, ShortestDecimalWithoutExponent) {
  EXPECT_EQ(number_text(800), "800");
  EXPECT_EQ(number_text(12.5), "12.5");
  EXPECT_EQ(number_text(-3), "-3");
  // This value is beyond the range of a 64-bit integer, so printing whole numbers by way of such
  // an integer would not pass. It also catches a formatter that turns to exponents for large
  // values.
  EXPECT_EQ(number_text(1e21), "1000000000000000000000");
  EXPECT_EQ(number_text(0.1), "0.1");
}

}  // namespace
}  // namespace tessarin::engine::computer_use
