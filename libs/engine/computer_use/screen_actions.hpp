// The whole screen, one look or one action at a time: the screenshot with
// its verdict on whether the screen visibly changed, and an action (click,
// move, drag, scroll, type, key, wait, zoom) checked, mapped from the latest
// image's pixels onto the screen, refused over an off-limits app or when it
// nudges a missed click, sent with fixed pacing (a switch-off mid-way sends
// the releases still owed first), then looked at again.
//
// The logic is the same for every back end; on a system without a
// whole-screen mode every capture fails with the back end's refusal.
// Blocking: runs on the blocking pool with the call guard held.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/computer_use/computer_use_params.hpp"
#include "engine/computer_use/computer_use.hpp"
#include "engine/computer_use/input_steps.hpp"
#include "engine/computer_use/key_chord.hpp"

namespace tessarin::engine::computer_use {

struct ImagePoint {
  double x = 0;
  double y = 0;
};
enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };

struct ClickAction {
  ImagePoint at;
  MouseButton button = MouseButton::Left;
  std::uint8_t clicks = 1;
};
struct MoveAction {
  ImagePoint at;
};
struct DragAction {
  ImagePoint from, to;
};
struct ScrollAction {
  ImagePoint at;
  ScrollDirection direction = ScrollDirection::Down;
  std::uint32_t amount = 3;
};
struct TypeAction {
  std::string text;
};
struct KeyAction {
  KeyChord chord;
};
struct WaitAction {
  double seconds = 1;
};
struct ZoomAction {
  double x = 0, y = 0, width = 0, height = 0;
};
using ComputerAction =
    std::variant<ClickAction, MoveAction, DragAction, ScrollAction, TypeAction, KeyAction, WaitAction, ZoomAction>;

struct ParsedAction {
  ComputerAction action;
  std::string description;
};
Checked<ParsedAction> parse_computer_use_action(const api::ActionRequest& request);

// How an image maps onto the screen.
struct ImageGeometry {
  std::int32_t ox = 0, oy = 0;
  std::uint32_t cw = 0, ch = 0;
  std::uint32_t iw = 0, ih = 0;
};
// The screen pixel under the centre of the image pixel, or the refusal.
Checked<ScreenPixel> map_image_point(const ImageGeometry& g, double x, double y);

struct ZoomRegion {
  std::uint64_t id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t out_width = 0, out_height = 0;
};
Checked<ZoomRegion> zoom_region(const ImageGeometry& g, std::uint64_t id, double x, double y, double w, double h);

// The input of a checked action whose points are mapped.
struct MappedPoints {
  ScreenPixel a, b;
};
std::vector<InputStep> build_input_steps(const ComputerAction& action, const MappedPoints& points);

// Sends the steps in order; before each, a switch-off (and any failed send)
// first sends the releases still owed, last pressed first.
CuResult<void> run_input_steps(ComputerUse& cu, const std::vector<InputStep>& steps);

// The screen after settling, scaled, encoded and judged against the last
// frame's thumbnail; `click` is the screen point of a click.
CuResult<ScreenOutcome> judge_screen_change(ComputerUse& cu, std::optional<std::string> action,
                                            std::optional<ScreenPixel> click);

CuResult<ScreenOutcome> capture_screenshot(ComputerUse& cu, const std::string& caller);
CuResult<ScreenOutcome> perform_computer_use_action(ComputerUse& cu, const std::string& caller,
                                                    const api::ActionRequest& request,
                                                    std::optional<std::uint64_t> image);

}  // namespace tessarin::engine::computer_use
