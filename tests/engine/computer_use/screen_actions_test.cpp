// Whole-screen computer use on a fake back end that records the input it
// is sent and serves scripted captures (pacing off): the action parser, point
// mapping, zoom, the nudge guard, input steps and the releases owed on a
// switch-off, the change verdict, and the pixel rules.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json/codec.hpp"
#include "base/runtime/clock.hpp"
#include "engine/computer_use/pixels.hpp"
#include "engine/computer_use/screen_actions.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::computer_use {
namespace {

using namespace std::chrono_literals;
using Kind = ComputerUseError::Kind;

// On bad JSON it records a test failure and returns an empty request, so the caller carries on
// without reading a missing value. The error is asked for its message only when there is one.
api::ActionRequest action(std::string_view json) {
  auto r = json::read<api::ActionRequest>(json);
  EXPECT_TRUE(r) << json << (r ? "" : r.error().message());
  return r ? *r : api::ActionRequest{};
}

// Stands in for the screen and the input device. A capture is one flat shade, so two captures
// differ only if a test changes the shade or the size in between, and that is how the tests steer
// the change verdict. Steps sent are recorded in order, and the app under the pointer and the app
// in front are whatever the test sets.
class FakeScreen final : public ComputerUseBackend {
public:
  std::uint32_t width = 640, height = 400;
  std::uint8_t shade = 10;
  std::optional<AppInfo> app_here;
  std::optional<AppInfo> in_front;
  // Called after a step has been recorded, so a test can act in the middle of a run of steps.
  std::function<void(const InputStep&)> on_send;
  std::vector<InputStep> sent;

  bool available() const override { return true; }
  // The display starts at the origin and its default size is small enough to be shown unscaled, so
  // image points and screen pixels coincide in these tests.
  BackendResult<ScreenRect> primary_display() override { return ScreenRect{0, 0, width, height}; }
  BackendResult<Capture> capture(ScreenRect area) override {
    // Four bytes for each pixel. The width is widened to size_t first so that the product is not
    // computed in 32 bits.
    return Capture{std::vector<std::uint8_t>(std::size_t{area.width} * area.height * 4, shade), area.width, area.height};
  }
  // Recording comes before the hook, so a step that triggers a switch-off is itself in the list.
  BackendResult<void> send(const InputStep& step) override {
    sent.push_back(step);
    if (on_send) on_send(step);
    return {};
  }
  std::vector<PermissionState> permissions() const override { return {}; }
  void on_enable() override {}
  std::optional<AppInfo> front_app() override { return in_front; }
  bool secure_input() override { return false; }
  // The same answer for every point, so a test need not aim at a particular window.
  std::optional<AppInfo> app_at(double, double) override { return app_here; }
  bool clipboard_holds_password() override { return false; }
};

// The member order matters: the clock and the fake screen must exist before the ComputerUse that
// is built from them. The fixture keeps its own pointer to the fake so that tests can change it
// while it is in use.
struct Screen : ::testing::Test {
  rt::SimClock clock;
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<ComputerUse> cu =
      ComputerUse::create({.backend = screen, .tool = std::nullopt, .clock = clock, .sleeps = false});
  Screen() { EXPECT_TRUE(cu->set_enabled(true)); }

  // Runs one action as the same agent that takes the screenshots. The image is the id of the
  // picture the coordinates were read from; an id other than the latest is refused.
  CuResult<ScreenOutcome> act(std::string_view json, std::optional<std::uint64_t> image = std::nullopt) {
    return perform_computer_use_action(*cu, "agent", action(json), image);
  }
};

TEST(ParseAction, KindsFieldsAndDescriptions) {
  // The rows also fix the defaults: a scroll moves 3 steps and a wait lasts 1 s. Action names are
  // trimmed and read in any case. A typed text is described by its length alone, so its content
  // does not appear in the description.
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {R"({"action":" CLICK ","x":300,"y":200})", "click at (300, 200)"},
      {R"({"action":"click","x":1,"y":2,"button":"Right","clicks":2})", "right double-click at (1, 2)"},
      {R"({"action":"scroll","x":1,"y":2,"direction":"UP"})", "scroll Up 3 at (1, 2)"},
      {R"({"action":"drag","x":1,"y":2,"to_x":3.5,"to_y":4})", "drag (1, 2) to (3.5, 4)"},
      {R"({"action":"move","x":1,"y":2})", "move to (1, 2)"},
      {R"({"action":"type","text":"  "})", "type 2 characters"},
      {R"({"action":"key","keys":" Ctrl+S "})", "press ctrl+s"},
      {R"({"action":"wait"})", "wait 1 s"},
      {R"({"action":"wait","seconds":2.5})", "wait 2.5 s"},
      {R"({"action":"zoom","x":1,"y":2,"width":30,"height":40})", "zoom into 30x40 at (1, 2)"},
  };
  for (auto [json, description] : rows) {
    auto parsed = parse_computer_use_action(action(json));
    ASSERT_TRUE(parsed) << json << ": " << parsed.error();
    EXPECT_EQ(parsed->description, description);
  }
  // Where several things are wrong, one is reported: the click with both "keys" and "text" names
  // `text`, and the click without coordinates names `x` first. Unlike the action name, the button
  // is not trimmed, so " right" is refused, quoted with its space.
  const std::vector<std::pair<std::string_view, std::string_view>> refused = {
      {R"({"action":"Screenshot"})", "Use the screenshot tool to look; it is not an action."},
      {R"({"action":""})", "Unknown action ``. Use one of: click, move, drag, scroll, type, key, wait, zoom."},
      {R"({"action":"click","x":1,"y":2,"keys":"a","text":"b"})",
       "`text` does not belong to a `click` action. Send one action per call and look at its result before the next one."},
      {R"({"action":"click"})", "a `click` action needs `x`"},
      {R"({"action":"click","x":1})", "a `click` action needs `y`"},
      {R"({"action":"click","x":1,"y":2,"button":" right"})", "`button` is left, right or middle, not ` right`"},
      {R"({"action":"click","x":1,"y":2,"clicks":3})", "`clicks` is 1 (single) or 2 (double)"},
      {R"({"action":"scroll","x":1,"y":2})", "a `scroll` needs `direction`: up, down, left or right"},
      {R"({"action":"scroll","x":1,"y":2,"direction":"up","amount":21})", "`amount` is 1 to 20 wheel steps"},
      {R"({"action":"type","text":""})", "a `type` action needs non-empty `text`"},
      {R"({"action":"key"})", "a `key` action needs `keys`"},
      {R"({"action":"wait","seconds":10.5})", "`seconds` is 0 to 10"},
      {R"({"action":"wait","seconds":-0.1})", "`seconds` is 0 to 10"},
  };
  for (auto [json, text] : refused) {
    auto parsed = parse_computer_use_action(action(json));
    ASSERT_FALSE(parsed) << json;
    EXPECT_EQ(parsed.error(), text);
  }
  // The limit on typed text is inclusive: 2000 characters pass and 2001 do not.
  EXPECT_TRUE(parse_computer_use_action(action(R"({"action":"type","text":")" + std::string(2000, 'a') + R"("})")));
  EXPECT_FALSE(parse_computer_use_action(action(R"({"action":"type","text":")" + std::string(2001, 'a') + R"("})")));
  std::string wide;
  // Four bytes make one character here, so the text is 500 characters in 2000 bytes and must be
  // accepted.
  for (int i = 0; i < 500; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(parse_computer_use_action(action(R"({"action":"type","text":")" + wide + R"("})")));
}

TEST(MapPoints, PixelCentresLandInsideTheScreen) {
  // A screen of 2560x1600 shown at 1280x800, so one image pixel covers two screen pixels each way.
  // The centre of image pixel 0 is 0.5, which gives screen pixel 1.
  const ImageGeometry g{0, 0, 2560, 1600, 1280, 800};
  EXPECT_EQ(map_image_point(g, 0, 0).value(), (ScreenPixel{1, 1}));
  // A fraction inside the last image pixel is still valid and must land on the last screen pixel,
  // 2559, not on 2560, which is off the screen.
  EXPECT_EQ(map_image_point(g, 1279.9, 799.9).value(), (ScreenPixel{2559, 1599}));
  // Negative zero is not below zero, so it is accepted, while -0.5 further down is refused. The
  // right edge is exclusive: 1280 is already outside.
  EXPECT_EQ(map_image_point(g, -0.0, 0).value(), (ScreenPixel{1, 1}));
  EXPECT_EQ(map_image_point(g, 1280, 0).error(),
            "(1280, 0) is outside the latest image, which is 1280x800 pixels. Coordinates are pixels of the most "
            "recent screenshot or zoom.");
  EXPECT_FALSE(map_image_point(g, -0.5, 0));
  // An image of part of the screen adds the origin of that part: 100 + 3 and 50 + 4.
  EXPECT_EQ(map_image_point({100, 50, 10, 10, 10, 10}, 3, 4).value(), (ScreenPixel{103, 54}));
}

TEST(Zoom, NarrowRegionsWidenToSixteenPixels) {
  const ImageGeometry g{0, 0, 1000, 700, 1000, 700};
  // The region starts at x 0 and is 2 wide, so its centre is 1. Widening to 16 around it would
  // start at -7, which is moved to 0. Magnified 8 times, 16 pixels become 128.
  auto z = zoom_region(g, 9, 0, 300, 2, 2).value();
  EXPECT_EQ(z.x, 0);  // widened around its centre, held at the screen's edge
  EXPECT_EQ(z.width, 16u);
  EXPECT_EQ(z.out_width, 128u);
  EXPECT_EQ(z.out_height, 128u);
  EXPECT_EQ(z.id, 9u);
  // A large region is not magnified by the full 8: 640 doubles to 1280, the same width that
  // fit_size allows for a screenshot.
  auto wide = zoom_region(g, 9, 100, 100, 640, 400).value();
  EXPECT_EQ(wide.width, 640u);
  EXPECT_EQ(wide.out_width, 1280u);
  EXPECT_EQ(zoom_region(g, 9, 0, 0, 0, 10).error(), "a zoom region needs a positive width and height inside the latest image");
  // From -50 with a width of 20 the region ends at -30, so no part of it is inside the image.
  EXPECT_FALSE(zoom_region(g, 9, -50, 0, 20, 10));
}

TEST(InputSteps, TypedLineBreaksAndChords) {
  // "\r\n" is one line break and a lone "\r" is another, so the inputs are a, break, b, break, c.
  auto typed = build_input_steps(TypeAction{"a\r\nb\rc"}, {});
  int inputs = 0;
  for (const auto& s : typed)
    if (std::holds_alternative<CharStep>(s) || (std::holds_alternative<KeyEvent>(s) && std::get<KeyEvent>(s).press)) ++inputs;
  EXPECT_EQ(inputs, 5);
  auto chord = parse_key_chord("ctrl+shift+a").value();
  auto keys = build_input_steps(KeyAction{chord}, {});
  // Modifiers go down in the order of the chord and come up in reverse, with the key pressed and
  // released while all of them are held.
  const std::vector<InputStep> expect = {KeyEvent{ModifierKey{Modifier::Ctrl}, true}, KeyEvent{ModifierKey{Modifier::Shift}, true},
                                         KeyEvent{Character{"a"}, true},            KeyEvent{Character{"a"}, false},
                                         KeyEvent{ModifierKey{Modifier::Shift}, false}, KeyEvent{ModifierKey{Modifier::Ctrl}, false}};
  EXPECT_EQ(keys, expect);
  auto scroll = build_input_steps(ScrollAction{{}, ScrollDirection::Left, 2}, {{5, 6}, {}});
  // The pointer moves first and rests before the wheel turns. An amount of 2 becomes two single
  // wheel steps with a pause after each, and Left is negative in the second field.
  EXPECT_EQ(scroll, (std::vector<InputStep>{MoveTo{5, 6}, Pause{40ms}, Wheel{0, -1}, Pause{25ms}, Wheel{0, -1}, Pause{25ms}}));
}

TEST_F(Screen, SwitchingOffMidDragReleasesTheButtonFirst) {
  auto steps = build_input_steps(DragAction{}, {{0, 0}, {120, 24}});
  int moves = 0;
  screen->on_send = [&](const InputStep& s) {
    // The switch-off comes from inside the fifth move, while run_input_steps is still sending. It
    // could hang if steps were sent under a lock that set_enabled also takes.
    if (std::holds_alternative<MoveTo>(s) && ++moves == 5) (void)cu->set_enabled(false);
  };
  auto ran = run_input_steps(*cu, steps);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, Kind::TurnedOffDuring);
  // The button was down when the run was cut short, so its release must still go out, as the very
  // last step, or the user would be left with a held button.
  EXPECT_EQ(screen->sent.back(), InputStep(ButtonStep{MouseButton::Left, false}));
  // The drag is sent as small moves, and this is the first: a twelfth of the way, 120 / 12 = 10
  // and 24 / 12 = 2.
  EXPECT_EQ(screen->sent[2], InputStep(MoveTo{10, 2}));
}

TEST_F(Screen, ScreenshotsVerdictsAndTheNudgeGuard) {
  // Without a screenshot there is no image to read the point from, so the click is refused. It
  // uses up no image id: the screenshot that follows is still number 1.
  EXPECT_EQ(act(R"({"action":"click","x":1,"y":1})").error().kind, Kind::ScreenshotFirst);
  auto first = capture_screenshot(*cu, "agent");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->note,
            "Screenshot 1 of the primary display, 640x400 (screen 640x400). Coordinates in the next action are pixels "
            "of this image.");
  EXPECT_EQ(png_size(first->png), (std::pair<std::uint32_t, std::uint32_t>{640, 400}));
  EXPECT_EQ(cu->status().frame->kind, api::FrameKind::Screen);
  EXPECT_EQ(act(R"({"action":"move","x":1,"y":1})", 7).error().text(),
            "Image 7 is not the latest one (the latest is 1). Coordinates must come from the most recent screenshot or "
            "zoom.");
  // The shade stays the same, so the captures are equal and the click is remembered as a miss at
  // (100, 100).
  auto missed = act(R"({"action":"click","x":100,"y":100})");
  ASSERT_TRUE(missed);
  EXPECT_TRUE(missed->note.starts_with("The screen did not visibly change.")) << missed->note;
  EXPECT_TRUE(missed->measured);
  // Emptied so that the check below proves the refused click sent nothing.
  screen->sent.clear();
  auto nudge = act(R"({"action":"click","x":110,"y":100})");
  ASSERT_FALSE(nudge);
  EXPECT_TRUE(nudge.error().text().starts_with("The last click, 10 px from here, showed no visible change.")) << nudge.error().text();
  EXPECT_TRUE(screen->sent.empty());
  ASSERT_TRUE(act(R"({"action":"click","x":100,"y":100})"));  // the very same point is sent
  EXPECT_FALSE(screen->sent.empty());
  // Changing the screen alone does not lift the guard: the next click is still judged against the
  // remembered miss.
  screen->shade = 200;
  auto changed = act(R"({"action":"click","x":110,"y":100})");
  ASSERT_FALSE(changed);  // still the nudge: the miss stands until a change
  ASSERT_TRUE(act(R"({"action":"key","keys":"enter"})"));
  // After the key press the miss is gone, so a click near the old point would no longer be held
  // back by it.
  cu->with_state([](ComputerUseState& s) { EXPECT_FALSE(s.last_click_miss); });
  EXPECT_EQ(cu->status().last_action, "press enter");
}

TEST_F(Screen, ZoomImagesAndOffLimitsPoints) {
  ASSERT_TRUE(capture_screenshot(*cu, "agent"));
  auto zoom = act(R"({"action":"zoom","x":10,"y":10,"width":64,"height":40})");
  ASSERT_TRUE(zoom) << zoom.error().text();
  EXPECT_EQ(zoom->kind, api::FrameKind::Zoom);
  EXPECT_EQ(zoom->width, 512u);  // magnified 8 times at most
  // Zooms take their ids from the same sequence as screenshots, hence 2 after the first
  // screenshot. The height grows by the same factor, 40 * 8 = 320.
  EXPECT_TRUE(zoom->note.starts_with("Zoom 2 shows screen pixels 64x40 at (10, 10) magnified to 512x320.")) << zoom->note;
  screen->app_here = AppInfo{"Terminal", "com.apple.Terminal", false};
  screen->sent.clear();
  // The latest image is now the zoom, so (5, 5) is a point in it. The app under that point is off
  // limits, so the click is refused before any input, and the status note tells the user why.
  auto refused = act(R"({"action":"click","x":5,"y":5})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::OffLimits);
  EXPECT_TRUE(screen->sent.empty());
  EXPECT_NE(cu->status().last_note->find("Terminal is off limits"), std::string::npos);
}

// Switching apps is the whole screen's to do, so it needs no app in front;
// a shell, a console or a run prompt, or the terminal of the editor in
// front, is refused and nothing is sent.
TEST_F(Screen, KeysThatOpenAShellOrAnEditorsTerminalAreNotSent) {
  ASSERT_TRUE(capture_screenshot(*cu, "agent"));
  // Clears the record before each chord, so an empty list afterwards speaks for that chord alone.
  auto key = [&](std::string_view chord) {
    screen->sent.clear();
    return act(R"({"action":"key","keys":")" + std::string(chord) + R"("})");
  };
  // No app is set in front yet, so these refusals depend on the chord alone. The message quotes
  // the normalised chord, not the spelling that was sent.
  for (std::string_view chord : {"ctrl+alt+t", "Alt+F2", "super+t", "ctrl+alt+f3", "win+r", "super", "ctrl+shift+escape",
                                 "Ctrl+Alt+Delete"}) {
    auto refused = key(chord);
    ASSERT_FALSE(refused) << chord;
    EXPECT_EQ(refused.error().text(), parse_key_chord(chord)->text + " is a system shortcut, which leaves the app. "
                                                                     "Nothing was sent.");
    EXPECT_TRUE(screen->sent.empty()) << chord;
  }
  screen->in_front = AppInfo{"Code", "code", false};
  auto terminal = key("ctrl+`");
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().text(),
            "ctrl+` opens a terminal in Code, and a terminal would run commands outside the agent's sandbox and "
            "approvals. Nothing was sent.");
  EXPECT_TRUE(screen->sent.empty());
  // With the editor in front, an ordinary chord still goes through; just the one that opens its
  // terminal was stopped.
  ASSERT_TRUE(key("ctrl+s"));
  EXPECT_FALSE(screen->sent.empty());
  screen->in_front = AppInfo{"Terminal", "com.apple.Terminal", false};
  // A terminal is in front, yet alt+tab is sent because it leads away from it. ctrl+s would go to
  // the terminal itself, so it is refused as off limits.
  ASSERT_TRUE(key("alt+tab"));
  EXPECT_FALSE(screen->sent.empty());
  EXPECT_EQ(key("ctrl+s").error().kind, Kind::OffLimits);
}

TEST(Pixels, FitScaleThumbAndEncode) {
  EXPECT_EQ(fit_size(2560, 1600), (std::pair<std::uint32_t, std::uint32_t>{1280, 800}));
  EXPECT_EQ(fit_size(1000, 700), (std::pair<std::uint32_t, std::uint32_t>{1000, 700}));
  // The width is held to 1280 and the height follows the ratio: 1000 * 1280 / 3000 = 426.67,
  // rounded to 427. A smaller picture, as above, is not enlarged.
  EXPECT_EQ(fit_size(3000, 1000), (std::pair<std::uint32_t, std::uint32_t>{1280, 427}));
  Capture two{{0, 0, 0, 255, 200, 100, 50, 255}, 2, 1};
  auto one = resize_area(two, 1, 1);
  // One pixel from two is their average, channel by channel: (0 + 200) / 2 = 100, then 50 and 25,
  // with alpha still 255.
  EXPECT_EQ(one.pixels, (std::vector<std::uint8_t>{100, 50, 25, 255}));
  // The thumbnail holds one brightness byte per pixel, with green weighted most: 0.299 * 200 +
  // 0.587 * 100 + 0.114 * 50 = 124.2, kept as 124.
  EXPECT_EQ(change_thumbnail(two), (std::vector<std::uint8_t>{0, 124}));
  // Thumbnails of different lengths cannot be compared and count as fully changed.
  EXPECT_EQ(change_ratio({1, 2}, {1}), 1.0f);
  // The differences are 6, 5, 0 and 10. A difference of 5 is still taken as unchanged, so two of
  // four count, which gives 0.5.
  EXPECT_EQ(change_ratio({10, 10, 10, 10}, {16, 15, 10, 0}), 0.5f);
  auto png = encode_png(two);
  ASSERT_TRUE(png);
  EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
}

TEST(NoWholeScreenBackend, EveryScreenOperationRefuses) {
  rt::SimClock clock;
  test::TempDir dir;
  // With no screen back end but a desktop tool given, computer use can still be switched on; only
  // the whole-screen operations refuse.
  auto cu = ComputerUse::create({.backend = nullptr, .tool = DesktopToolLocation{"/bin/false", dir.path(), env::Environment::from_process()}, .clock = clock});
  ASSERT_TRUE(cu->set_enabled(true));
  auto shot = capture_screenshot(*cu, "a");
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().text(), std::string(no_screen_mode));
  // Even a wait, which needs no point, is refused until there has been a screenshot, and here none
  // can be taken.
  EXPECT_EQ(perform_computer_use_action(*cu, "a", action(R"({"action":"wait"})"), std::nullopt).error().kind,
            Kind::ScreenshotFirst);
  // backend() can still be called although none was given, and it reports no permissions.
  EXPECT_TRUE(cu->backend().permissions().empty());
}

}  // namespace
}  // namespace tessarin::engine::computer_use
