// App mode on a fake app back end: the app list, an app's state (its element
// list, picture and note), and actions by element number or image point,
// with the per-app memory they rely on; no back end answers Unsupported.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/clock.hpp"
#include "engine/computer_use/app_mode.hpp"
#include "engine/computer_use/computer_use.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::computer_use {
namespace {

using Kind = ComputerUseError::Kind;

// Drives the app list, app state and app action operations against an in-memory provider and
// checks the returned texts, the shared status and the actions that reached the provider. A state
// hands out numbered elements with matching targets and a picture; a later action picks a target
// by number or image point. The fake repaints its window on each action, which is how a test can
// expect a reported change. Actions on an app therefore need a state of that app first.
api::AppActionRequest request(std::string_view json) { return json::read<api::AppActionRequest>(json).value(); }

// A test and the ComputerUse under test share one instance, so a test can swap the elements before
// a call and read the recorded actions after it.
class FakeApps final : public AppProvider {
public:
  // The byte that fills every picture. Each act adds 100 modulo 256, so 40 becomes 140, then 240,
  // then 84, and successive pictures always differ.
  std::uint8_t shade = 40;
  std::vector<AppAction> acted;
  // After the depth come four flags, which the tree text shows to be enabled, password, selected
  // and focused. The password row carries a real value so that a leak into the tree would fail the
  // text comparison.
  std::vector<Element> elements = {
      {"window", "Files", {}, std::nullopt, 0, true, false, false, false},
      {"button", "Open", {"press", "show menu"}, std::nullopt, 2, true, false, false, false},
      {"text field", "Password", {}, "hunter2", 1, false, true, false, true},
  };
  // Nothing here marks Terminal as off limits; that verdict has to come from the code under test.
  std::vector<AppInfo> apps = {{"Files", "org.gnome.Nautilus", false, 10, true},
                               {"Terminal", "org.gnome.Terminal", false, 11, false}};

  AppResultOf<std::vector<AppInfo>> list_apps() override { return apps; }
  // The predicate is ignored and the name must match exactly, so the fake itself refuses no
  // installed app.
  AppResultOf<AppInfo> find_app(const std::string& name, const std::function<bool(const AppInfo&)>&) override {
    for (const auto& a : apps)
      if (a.name == name) return a;
    return std::unexpected(AppError{AppError::Kind::Other, {}, {std::nullopt, name + " is not installed"}});
  }
  AppResultOf<AppSnapshot> app_state(const AppInfo&, const std::optional<std::string>&) override {
    AppSnapshot s;
    s.elements = elements;
    // Targets run parallel to the elements: target i holds the number i, which lets a test see
    // which element an action was resolved to.
    for (std::size_t i = 0; i < elements.size(); ++i) s.targets.push_back(std::make_shared<const int>(int(i)));
    s.window_title = "Home";
    s.image = picture();
    return s;
  }
  AppResultOf<Capture> capture_window(const AppInfo&, const AppSnapshot&) override { return picture(); }
  // Every point resolves to the second element, so the element list needs at least two entries
  // when a point is used.
  AppResultOf<ActionTarget> point_target(const AppSnapshot& s, double, double) override { return s.targets[1]; }
  AppResultOf<ActOutcome> act(const AppInfo& app, const AppAction& action) override {
    acted.push_back(action);
    shade = static_cast<std::uint8_t>(shade + 100);
    return ActOutcome{"Pressed in " + app.name, std::nullopt};
  }

private:
  // Four bytes for each of 200 x 100 pixels, all of the same shade. The size reappears in the
  // state's note and in the refusal of a point outside the image.
  Capture picture() const { return {std::vector<std::uint8_t>(200 * 100 * 4, shade), 200, 100}; }
};

// The clock and the provider are declared before cu because its initializer uses both; they are
// also destroyed after it.
struct AppMode : ::testing::Test {
  rt::SimClock clock;
  std::shared_ptr<FakeApps> apps = std::make_shared<FakeApps>();
  std::shared_ptr<ComputerUse> cu = ComputerUse::create(
      {.backend = nullptr, .tool = DesktopToolLocation{"/bin/false", "/nonexistent", env::Environment::from_process()}, .apps = apps, .clock = clock, .sleeps = false});
  // EXPECT and not ASSERT, because a fatal assertion returns a value expression, which a
  // constructor cannot do.
  AppMode() { EXPECT_TRUE(cu->set_enabled(true)); }
};

TEST_F(AppMode, ListAndStateTexts) {
  EXPECT_EQ(list_apps_op(*cu, "a").value(),
            "Files (org.gnome.Nautilus) — active\nTerminal (org.gnome.Terminal) — off limits\n\nOther installed apps "
            "can be opened by name with get_app_state; they start in the background.");
  // Listing apps must leave neither a busy mark nor a note behind.
  EXPECT_FALSE(cu->status().busy);
  EXPECT_FALSE(cu->status().last_note);
  auto state = get_app_state_op(*cu, "a", "Files");
  ASSERT_TRUE(state) << state.error().text();
  // A line is the element's number, a space, two spaces per depth level, then the role and name.
  // "Open" at depth 2 is thus indented by four, and the password's value does not appear.
  EXPECT_EQ(state->tree,
            "0 window \"Files\"\n1     button \"Open\" [press, show menu]\n2   text field \"Password\" (password) "
            "(disabled, focused)\n");
  EXPECT_EQ(state->note,
            "Files in the background. Act on an element by its number (preferred) or on a point of this image (200x100 "
            "pixels); your pointer actions do not move the user's pointer. Numbers refer to this state only.");
  EXPECT_FALSE(state->window_changed);  // the first state is not judged
  EXPECT_EQ(cu->status().app, "Files");
  EXPECT_EQ(cu->status().frame->kind, api::FrameKind::App);
  EXPECT_EQ(get_app_state_op(*cu, "a", "Terminal").error().kind, Kind::OffLimits);
  EXPECT_EQ(get_app_state_op(*cu, "a", "Nope").error().text(), "Nope is not installed");
}

TEST_F(AppMode, LongValuesAndHiddenElements) {
  // The first value is one character over the 300 that are shown, so it ends in a count of 1. The
  // second element has no name, and its line break is written as an escape to keep one line per
  // element.
  apps->elements = {{"text", "Note", {}, std::string(301, 'x') + "", 0, true, false, true, false},
                    {"text", "", {}, "a\nb", 0, true, false, false, false}};
  auto state = get_app_state_op(*cu, "a", "Files");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tree, "0 text \"Note\" = \"" + std::string(300, 'x') + "\" …(+1 chars) (selected)\n1 text = \"a\\nb\"\n");
}

TEST_F(AppMode, ActionsUseTheLatestState) {
  auto before = app_action_op(*cu, "a", "Files", request(R"({"action":"click","element_index":1})"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(),
            "Call get_app_state for Files first: element numbers and image points come from its latest state.");
  // A refused action also leaves its text in the status, where a watcher can see it.
  EXPECT_EQ(cu->status().last_note, before.error().text());
  ASSERT_TRUE(get_app_state_op(*cu, "a", "Files"));

  // The state has three elements, 0 to 2, so 3 is the first number past the end.
  auto missing = app_action_op(*cu, "a", "Files", request(R"({"action":"click","element_index":3})"));
  EXPECT_EQ(missing.error().text(),
            "Files has no element 3 in its latest state (0 to 2). Use a number from the latest get_app_state or action "
            "result.");
  // x equal to the width of 200 is already outside, although y = 0 is a valid row.
  auto outside = app_action_op(*cu, "a", "Files", request(R"({"action":"click","x":200,"y":0})"));
  EXPECT_EQ(outside.error().text(), "(200, 0) is outside the app's latest image, which is 200x100 pixels.");
  // Element 2 is both disabled and a password field; the refusal must name the secure input.
  EXPECT_EQ(app_action_op(*cu, "a", "Files", request(R"({"action":"set_value","element_index":2,"value":"x"})")).error().kind,
            Kind::SecureInput);
  // None of the four refusals above may have reached the provider.
  EXPECT_TRUE(apps->acted.empty());

  // The entry was put back: the same numbers still work.
  auto clicked = app_action_op(*cu, "a", "Files", request(R"({"action":"click","element_index":"1","button":"Right"})"));
  ASSERT_TRUE(clicked) << clicked.error().text();
  EXPECT_EQ(clicked->action, "right-click element 1 in Files");
  // The provider's own message is followed by the verdict on the window, whose shade went from 40
  // to 140.
  EXPECT_EQ(clicked->note, "Pressed in Files. The window changed.");
  EXPECT_EQ(clicked->window_changed, true);
  // Fatal, since the next line indexes the first action.
  ASSERT_EQ(apps->acted.size(), 1u);
  const auto& click = std::get<AppClick>(apps->acted[0]);
  // The number 1 stored by app_state comes back, which proves that the provider received the
  // target of the element asked for.
  EXPECT_EQ(*std::static_pointer_cast<const int>(click.target), 1);
  EXPECT_EQ(click.button, MouseButton::Right);
  // No new state is taken in between: the click left one that still serves. The text is 5
  // characters but 6 bytes in UTF-8, so the count is by character.
  auto typed = app_action_op(*cu, "a", "Files", request(R"({"action":"type_text","text":"héllo"})"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->action, "type 5 characters in Files");
  // Without an amount the scroll is by 1, and the direction is reported in lower case.
  auto scrolled = app_action_op(*cu, "a", "Files", request(R"({"action":"scroll","x":10,"y":20,"direction":"Down"})"));
  ASSERT_TRUE(scrolled);
  EXPECT_EQ(scrolled->action, "scroll down 1 at (10, 20) in Files");
  EXPECT_EQ(cu->status().last_action, "scroll down 1 at (10, 20) in Files");
}

// Here no provider is given. The unknown action still gets its own refusal, so the request is
// checked before the provider is looked for, while a well-formed click gets as far as Unsupported.
TEST(AppModeAbsent, UnsupportedAfterTheRequestChecks) {
  rt::SimClock clock;
  auto cu = ComputerUse::create({.backend = nullptr, .tool = DesktopToolLocation{"/bin/false", "/nonexistent", env::Environment::from_process()}, .clock = clock});
  ASSERT_TRUE(cu->set_enabled(true));
  EXPECT_EQ(list_apps_op(*cu, "a").error().kind, Kind::Unsupported);
  EXPECT_EQ(get_app_state_op(*cu, "a", "Files").error().kind, Kind::Unsupported);
  EXPECT_EQ(app_action_op(*cu, "a", "Files", request(R"({"action":"wave"})")).error().text(),
            "Unknown app action `wave`. Use click, perform_secondary_action, set_value, type_text, press_key or scroll.");
  EXPECT_EQ(app_action_op(*cu, "a", "Files", request(R"({"action":"click","element_index":1})")).error().kind,
            Kind::Unsupported);
  EXPECT_FALSE(cu->status().owner);  // never past the gate
}

}  // namespace
}  // namespace tessarin::engine::computer_use
